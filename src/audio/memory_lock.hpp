#pragma once
// Keeps the process's memory resident while audio runs, so the callback never
// waits on a page fault: on Linux and the other POSIX systems
// mlockall(MCL_CURRENT | MCL_FUTURE), falling back to the current pages
// alone, then to nothing when the process may not lock memory (no
// CAP_IPC_LOCK and a small RLIMIT_MEMLOCK); on Windows a larger minimum
// working set, so the system does not trim the pages the callback uses.
// The lock is held while any stream is open and released with the last.
//
// Threads: `acquire_memory_lock` and `release_memory_lock` on control threads
// (stream open and close); `prefault_stack` on the thread whose stack it
// touches (`prefault_stack_once` from the audio thread's first block);
// `memory_lock_state` anywhere.

#include <cstddef>
#include <string>

namespace vk {

/// What the last acquisition achieved.
enum class MemoryLock {
  kNone,        // not asked yet, or released
  kAll,         // current and future pages locked (as they are touched)
  kCurrent,     // the current pages only (future mappings may still fault)
  kWorkingSet,  // Windows: the minimum working set raised
  kRefused,     // the system refused; audio runs without it
};

/// Locks the process's memory for the first open stream (later calls only
/// count). Never throws: a refusal leaves the process as it was and is kept
/// for `memory_lock_state`.
void acquire_memory_lock() noexcept;
/// Counts one stream closed; the last one releases the lock.
void release_memory_lock() noexcept;

/// The state and, for kRefused, the system's reason (as "mlockall: ...").
MemoryLock memory_lock_state() noexcept;
std::string memory_lock_reason();

/// How much of the audio thread's stack `prefault_stack` touches by default:
/// far more than the rack's deepest call uses.
inline constexpr std::size_t STACK_PREFAULT_BYTES = 128 * 1024;

/// Touches `bytes` of the calling thread's stack below the caller's frame, so
/// its pages are mapped before they are needed. Allocates nothing.
void prefault_stack(std::size_t bytes = STACK_PREFAULT_BYTES) noexcept;
/// `prefault_stack()` the first time a thread calls it; nothing after that.
/// For the audio callback's first block (no allocation, no lock).
void prefault_stack_once() noexcept;

}  // namespace vk
