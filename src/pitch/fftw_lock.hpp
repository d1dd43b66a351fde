#pragma once
// The one lock around FFTW's planner. Plan creation and destruction share
// global planner state and are not thread-safe; executing a plan is. Every
// subsystem that makes FFTW plans takes this lock around them.

#include <mutex>

namespace vk {

std::mutex& fftw_planner_mutex();

}  // namespace vk
