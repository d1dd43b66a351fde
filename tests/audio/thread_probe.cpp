// NOLINTBEGIN: the replaced operator new pairs with free() by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "audio/thread_probe.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

namespace vk::test {

namespace {
// The flag belongs to one thread, so an allocation or lock is counted only when the thread making
// it is itself between probe_enter and probe_leave. Work done elsewhere at the same time stays out
// of the counts.
thread_local bool t_in_callback = false;
thread_local std::chrono::steady_clock::time_point t_entered;
}  // namespace

ThreadProbe& thread_probe() {
  static ThreadProbe p;
  return p;
}

void probe_enter() {
  t_in_callback = true;
  thread_probe().entered.fetch_add(1, std::memory_order_relaxed);
}

void probe_leave() { t_in_callback = false; }

bool in_callback() { return t_in_callback; }

void exercise_probe() {
  probe_enter();
  {
    std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    void* volatile p = ::operator new(16);  // a direct call is never elided
    ::operator delete(p);
  }
  probe_leave();
}

CallbackTimer& callback_timer() {
  static CallbackTimer t;
  return t;
}

void reset_callback_timer(int frames, double rate, unsigned (*clock)()) {
  CallbackTimer& t = callback_timer();
  t.timed = 0;
  t.overruns = 0;
  t.longest_ns = 0;
  // The cast drops the fraction: 64 frames at 48000 give 1333333 ns.
  t.budget_ns = static_cast<long long>(1e9 * frames / rate);
  t.first_stamp = 0;
  t.last_stamp = 0;
  t.clock = clock;
}

void timed_enter() {
  // The start time is kept per thread, so timed_leave must run on the thread that ran timed_enter.
  // It is taken before the clock is read, so that reading counts towards the callback's time.
  t_entered = std::chrono::steady_clock::now();
  CallbackTimer& t = callback_timer();
  if (unsigned (*clock)() = t.clock.load(std::memory_order_relaxed)) {
    const unsigned now = clock();
    // timed rises only in timed_leave, so it is still 0 throughout the first callback after a
    // reset, and only then is first_stamp written.
    if (t.timed.load(std::memory_order_relaxed) == 0) t.first_stamp.store(now, std::memory_order_relaxed);
    t.last_stamp.store(now, std::memory_order_relaxed);
  }
}

void timed_leave() {
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t_entered)
          .count();
  CallbackTimer& t = callback_timer();
  t.timed.fetch_add(1, std::memory_order_relaxed);
  if (ns > t.budget_ns.load(std::memory_order_relaxed)) t.overruns.fetch_add(1, std::memory_order_relaxed);
  // A separate load and store keep the maximum only while one thread at a time runs this hook.
  if (ns > t.longest_ns.load(std::memory_order_relaxed)) t.longest_ns.store(ns, std::memory_order_relaxed);
}

}  // namespace vk::test

void* operator new(std::size_t n) {
  if (vk::test::in_callback()) vk::test::thread_probe().allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // Counts for itself instead of calling the throwing form, because failure must come back as null
  // from a noexcept function.
  if (vk::test::in_callback()) vk::test::thread_probe().allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> g_real_lock{nullptr};
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  if (vk::test::in_callback()) vk::test::thread_probe().mutex_locks.fetch_add(1, std::memory_order_relaxed);
  LockFn real = g_real_lock.load(std::memory_order_relaxed);
  if (!real) {
    // RTLD_NEXT skips this definition and finds the one after it in the search order. A plain
    // lookup by name could return this function, which would then call itself without end.
    real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_lock.store(real);
  }
  return real(m);
}
// NOLINTEND
