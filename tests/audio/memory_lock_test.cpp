// Memory locking for live streams: held while any stream is open, released
// with the last one, and a refusal (no privilege, a small RLIMIT_MEMLOCK)
// leaves the process running without it. The stack pre-fault maps the pages
// it promises.

#include "audio/memory_lock.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace vk;

namespace {

/// Runs `body` in a child process; its exit status is the number of failed checks.
template <typename F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

/// The process's locked memory in KiB (VmLck of /proc/self/status), or -1.
long locked_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmLck: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

}  // namespace

TEST(MemoryLock, HeldWhileAnyStreamIsOpenAndReleasedWithTheLast) {
  // In a child, so the test process's own memory is never locked.
  const int failures = in_child([] {
    int bad = memory_lock_state() != MemoryLock::kNone;
    acquire_memory_lock();
    const MemoryLock first = memory_lock_state();
    // Whatever this machine allows, the outcome is one of the real states.
    bad += first == MemoryLock::kNone;
    acquire_memory_lock();  // a second stream only counts
    bad += memory_lock_state() != first;
    release_memory_lock();
    bad += memory_lock_state() != first;  // one stream still open
    release_memory_lock();
    bad += memory_lock_state() != MemoryLock::kNone;
    release_memory_lock();  // one release too many changes nothing
    bad += memory_lock_state() != MemoryLock::kNone;
    return bad;
  });
  EXPECT_EQ(failures, 0);
}

TEST(MemoryLock, WithThePrivilegeEveryPageStaysResident) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_IPC_LOCK) to lock everything";
  const int failures = in_child([] {
    acquire_memory_lock();
    if (memory_lock_state() != MemoryLock::kAll) return 1;
    // A mapping made after the lock (MCL_FUTURE) is locked as it is touched.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t len = 64 * static_cast<std::size_t>(page);
    const long before = locked_kib();
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 2;
    std::memset(p, 1, len);
    unsigned char vec[64];
    if (::mincore(p, len, vec) != 0) return 3;
    int missing = 0;
    for (unsigned char v : vec) missing += !(v & 1);
    const long grown = locked_kib() - before;
    release_memory_lock();
    if (missing != 0) return 4;
    return grown >= static_cast<long>(len / 1024) ? 0 : 5;
  });
  EXPECT_EQ(failures, 0);
}

TEST(MemoryLock, WithoutThePrivilegeTheRefusalIsKeptAndNothingBreaks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  const int failures = in_child([] {
    // A tiny lock limit, then an ordinary user without CAP_IPC_LOCK.
    const rlimit small{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_MEMLOCK, &small) != 0) return 10;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 11;
    acquire_memory_lock();
    int bad = memory_lock_state() != MemoryLock::kRefused;
    bad += memory_lock_reason().rfind("mlockall: ", 0) != 0;
    release_memory_lock();
    bad += memory_lock_state() != MemoryLock::kNone;
    return bad;
  });
  EXPECT_EQ(failures, 0);
}

TEST(MemoryLock, StackPrefaultMapsThePagesBelowTheCaller) {
  // On a fresh thread (a stack nobody has touched yet) the first pre-fault
  // takes the page faults and a second one over the same depth takes none.
  long first = -1, second = -1;
  std::thread t([&] {
    rusage a{}, b{}, c{};
    ::getrusage(RUSAGE_THREAD, &a);
    prefault_stack(256 * 1024);
    ::getrusage(RUSAGE_THREAD, &b);
    prefault_stack(256 * 1024);
    ::getrusage(RUSAGE_THREAD, &c);
    first = b.ru_minflt - a.ru_minflt;
    second = c.ru_minflt - b.ru_minflt;
    prefault_stack_once();  // the first call on a thread pre-faults, later ones return at once
    prefault_stack_once();
  });
  t.join();
  EXPECT_GE(first, 32);  // most of the 64 pages were new
  EXPECT_EQ(second, 0);
}
