/*
 * Keeps one process-wide mutex, built thread-safely on the first call.
 */
#include "pitch/fftw_lock.hpp"

namespace vk {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace vk
