#pragma once
// A shared allocation counter for tests. tests/alloc_counter.cpp replaces the
// global allocation functions with versions that count every call; a test
// program links that file once and reads the count through `AllocCounter`.
// Without the file linked, `AllocCounter::linked()` is false and nothing is
// counted, so a test can tell "no allocations" from "not counting".

#include <atomic>

namespace vk::test {

namespace detail {
/// Calls of the replaced operator new / new[] (all forms) since start-up.
inline std::atomic<long> alloc_calls{0};
/// Bytes held by live allocations (as the allocator sized them).
inline std::atomic<long> live_bytes{0};
/// Allocations and frees made by the calling thread since it started.
inline thread_local long thread_allocs = 0;
inline thread_local long thread_frees = 0;
/// Set by alloc_counter.cpp when it is part of the program.
inline std::atomic<bool> alloc_counter_linked{false};
}  // namespace detail

/// Counts global allocations (any thread) between `start` and `stop`.
class AllocCounter {
 public:
  /// Whether the counting allocation functions are linked into this program.
  static bool linked() { return detail::alloc_counter_linked.load(std::memory_order_relaxed); }
  /// Begins a new count.
  void start() {
    begin_ = now();
    running_ = true;
  }
  /// Ends the count and returns it.
  long stop() {
    end_ = now();
    running_ = false;
    return end_ - begin_;
  }
  /// Bytes the program holds on the heap now.
  static long live_bytes() { return detail::live_bytes.load(std::memory_order_relaxed); }
  /// Allocations and frees the calling thread has made so far.
  static long thread_allocations() { return detail::thread_allocs; }
  static long thread_frees() { return detail::thread_frees; }
  /// Allocations counted so far (up to `stop` once stopped).
  long count() const { return (running_ ? now() : end_) - begin_; }

 private:
  static long now() { return detail::alloc_calls.load(std::memory_order_relaxed); }
  long begin_ = 0, end_ = 0;
  bool running_ = false;
};

}  // namespace vk::test
