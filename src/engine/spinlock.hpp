#pragma once
// A tiny spin lock for structures shared with the audio thread. The audio
// thread only ever calls `try_lock` (it never waits); control threads call
// `lock`, which spins for the few instructions the audio side holds it.

#include <atomic>
#include <thread>

namespace vk {

class SpinLock {
 public:
  bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace vk
