#pragma once
// Counts heap allocations and mutex acquisitions made on a thread while its
// "in callback" flag is set. The test executable replaces the global operator
// new and interposes pthread_mutex_lock, so calls from every library in the
// process are seen, not only the project's own.

#include <atomic>

namespace vk::test {

struct ThreadProbe {
  std::atomic<long> allocations{0};
  std::atomic<long> mutex_locks{0};
  std::atomic<long> entered{0};
};

ThreadProbe& thread_probe();
/// Marks the calling thread as inside (or outside) the audio callback.
void probe_enter();
void probe_leave();
/// Whether the calling thread is marked as inside the callback.
bool in_callback();
/// Makes one allocation and takes one mutex inside the probe on the calling
/// thread, so a test can first check that the counters see such calls.
void exercise_probe();

}  // namespace vk::test
