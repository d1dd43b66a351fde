#pragma once
// Counts heap allocations and mutex acquisitions made on a thread while its
// "in callback" flag is set. The test executable replaces the global operator
// new and interposes pthread_mutex_lock, so calls from every library in the
// process are seen, not only the project's own. It also times callbacks,
// to tell a callback that overran its block from a late server.

#include <atomic>

namespace vk::test {

struct ThreadProbe {
  std::atomic<long> allocations{0};
  std::atomic<long> mutex_locks{0};
  std::atomic<long> entered{0};
  /// Zeroes the counts, before the stretch a test watches.
  void clear() {
    allocations = 0;
    mutex_locks = 0;
    entered = 0;
  }
};

ThreadProbe& thread_probe();
/// Marks the calling thread as inside (or outside) the audio callback.
void probe_enter();
void probe_leave();
/// Whether the calling thread is marked as inside the callback.
bool in_callback();
/// Times every callback between its entry and exit hooks. A callback that
/// took longer than its block lasts overran: that is our own xrun. JACK also
/// flags every client when the server woke late on a busy machine; those are
/// not counted here.
struct CallbackTimer {
  std::atomic<long> timed{0};
  std::atomic<long> overruns{0};
  std::atomic<long long> budget_ns{0};  // the block's duration: frames / rate
  std::atomic<long long> longest_ns{0};
  /// When set, every timed callback is also stamped with this clock (the
  /// server's frame counter): the readings at the first and the last one.
  std::atomic<unsigned (*)()> clock{nullptr};
  std::atomic<unsigned> first_stamp{0}, last_stamp{0};
};

CallbackTimer& callback_timer();
/// Clears the counts and stamps and sets the budget to `frames` at `rate`;
/// `clock` (may be nullptr) stamps the callbacks.
void reset_callback_timer(int frames, double rate, unsigned (*clock)() = nullptr);
/// Entry and exit hooks for DuplexStream::set_thread_probe that time each
/// callback (they count no allocations or locks).
void timed_enter();
void timed_leave();

/// Makes one allocation and takes one mutex inside the probe on the calling
/// thread, so a test can first check that the counters see such calls.
void exercise_probe();

}  // namespace vk::test
