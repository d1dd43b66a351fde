#include "audio/memory_lock.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>

#include <cerrno>
#endif

namespace vk {

namespace {

std::mutex g_mutex;  // control threads only
int g_holders = 0;
std::atomic<MemoryLock> g_state{MemoryLock::kNone};
std::string g_reason;

#ifdef _WIN32
// The working-set sizes before we raised them, restored on release.
SIZE_T g_min_ws = 0, g_max_ws = 0;
constexpr SIZE_T kExtraWorkingSet = SIZE_T{256} << 20;

MemoryLock lock_now(std::string& reason) {
  HANDLE self = GetCurrentProcess();
  if (!GetProcessWorkingSetSize(self, &g_min_ws, &g_max_ws)) {
    reason = "GetProcessWorkingSetSize: error " + std::to_string(GetLastError());
    return MemoryLock::kRefused;
  }
  if (!SetProcessWorkingSetSize(self, g_min_ws + kExtraWorkingSet, g_max_ws + kExtraWorkingSet)) {
    reason = "SetProcessWorkingSetSize: error " + std::to_string(GetLastError());
    return MemoryLock::kRefused;
  }
  return MemoryLock::kWorkingSet;
}

void unlock_now(MemoryLock state) {
  if (state == MemoryLock::kWorkingSet) SetProcessWorkingSetSize(GetCurrentProcess(), g_min_ws, g_max_ws);
}
#else
#ifndef MCL_ONFAULT
#define MCL_ONFAULT 4
#endif

MemoryLock lock_now(std::string& reason) {
  // Pages are locked as they are touched rather than all at once: the rack's
  // buffers are already touched (and so locked now), while the reserved but
  // untouched parts of every thread's stack and of the allocator's arenas stay
  // unpopulated instead of making the process hundreds of megabytes resident.
  if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) return MemoryLock::kAll;
  // Kernels before 4.4 do not know MCL_ONFAULT.
  if (errno == EINVAL && ::mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return MemoryLock::kAll;
  const int first = errno;
  // Without the privilege for everything to come, the pages already mapped
  // (the rack's buffers among them) are still worth having.
  if (::mlockall(MCL_CURRENT) == 0) return MemoryLock::kCurrent;
  reason = std::string("mlockall: ") + std::strerror(first);
  return MemoryLock::kRefused;
}

void unlock_now(MemoryLock state) {
  if (state == MemoryLock::kAll || state == MemoryLock::kCurrent) ::munlockall();
}
#endif

}  // namespace

void acquire_memory_lock() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders++ > 0) return;
  try {
    std::string reason;
    const MemoryLock state = lock_now(reason);
    g_reason = reason;
    g_state.store(state);
  } catch (...) {
    g_state.store(MemoryLock::kRefused);  // the reason text could not be kept
  }
}

void release_memory_lock() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders == 0 || --g_holders > 0) return;
  unlock_now(g_state.load());
  g_state.store(MemoryLock::kNone);
}

MemoryLock memory_lock_state() noexcept { return g_state.load(); }

std::string memory_lock_reason() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reason;
}

namespace {

constexpr std::size_t kStackChunk = 16 * 1024;

// One chunk per frame, recursing until `bytes` are covered; the store after
// the call keeps the recursion from becoming a loop over one frame.
[[gnu::noinline]] void touch_stack(std::size_t bytes) noexcept {
  volatile unsigned char chunk[kStackChunk];
  for (std::size_t i = 0; i < kStackChunk; i += 1024) chunk[i] = 0;
  if (bytes > kStackChunk) touch_stack(bytes - kStackChunk);
  chunk[0] = chunk[kStackChunk - 1024];
}

}  // namespace

void prefault_stack(std::size_t bytes) noexcept { touch_stack(bytes); }

void prefault_stack_once() noexcept {
  thread_local bool done = false;
  if (done) return;
  done = true;
  touch_stack(STACK_PREFAULT_BYTES);
}

}  // namespace vk
