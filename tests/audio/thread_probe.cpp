// NOLINTBEGIN: the replaced operator new pairs with free() by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "audio/thread_probe.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace vk::test {

namespace {
thread_local bool t_in_callback = false;
}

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

}  // namespace vk::test

void* operator new(std::size_t n) {
  if (vk::test::in_callback()) vk::test::thread_probe().allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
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
    real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_lock.store(real);
  }
  return real(m);
}
// NOLINTEND
