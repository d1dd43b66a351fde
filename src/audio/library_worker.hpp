#pragma once
// Bounded calls into PortAudio. Every call that can wait on a driver or an
// audio server (pa_calls.hpp) runs on one worker thread, "portaudio", in the
// order the calls were made; the caller waits for its call a bounded time.
//
// A caller that stops waiting leaves its call to finish on the worker. Until
// it does, the library counts as busy: no other call starts, and no thread
// reads the library directly (device tables, stream information), so
// PortAudio never runs on two threads at once even while one call is stuck.
// The worker never takes `pa_mutex()`, and it is never joined: a call stuck
// in a driver cannot hold up the end of the program.
//
// Threads: `run_library_call`, `await_library_idle` and `library_idle` on
// control threads holding `pa_mutex()` (so no call is queued between a check
// and what follows it); the calls themselves on the worker.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace vk {

/// The library did not answer within its wait (a RuntimeError on the wire).
/// Nothing else reaches the library until the call in flight returns, so a
/// caller with more to try (the next engine candidate) stops here.
class LibrarySilentError : public RuntimeError {
 public:
  explicit LibrarySilentError(const std::string& message) : RuntimeError(message) {}
};

/// How long callers wait for the library.
struct LibraryWaits {
  /// Initialising, opening, starting: far above what a healthy driver needs,
  /// well below the stalls seen (20 s and more), and short enough for a
  /// singer to get an answer while still at the switch.
  std::chrono::milliseconds answer{10000};
  /// Stopping and closing: a stop returns after this even when the driver
  /// does not; the teardown finishes on the worker.
  std::chrono::milliseconds teardown{2000};
};

LibraryWaits library_waits();
/// Replaces the waits (tests use short ones).
void set_library_waits(const LibraryWaits& waits);

enum class LibraryCall {
  kAnswer,    ///< initialise, open, start: the caller needs the answer
  kTeardown,  ///< stop, close, terminate: runs even when nobody waits for it
};

/// Runs `call` on the worker and waits for it. An answer call waits at most
/// the answer wait, counted from now (time spent behind an earlier call
/// included); when that passes, a call that has not begun is dropped, one
/// that has is left to finish, after which the worker runs `if_abandoned`
/// (to undo what the call did, e.g. terminate a late initialisation), and
/// LibrarySilentError("the audio system did not answer within N s ...") is
/// thrown.
/// A teardown call waits at most the teardown wait, and not at all when
/// another call is in flight; it returns false when it did not finish in that
/// time (it still runs, after what is in flight). An exception thrown by a
/// call that was waited for reaches the caller. Hold `pa_mutex()`; `call`
/// must not take it.
bool run_library_call(const char* doing, LibraryCall kind, std::function<void()> call,
                      std::function<void()> if_abandoned = {});

/// Waits, at most the answer wait, until no library call is in flight;
/// throws the same LibrarySilentError when one still is. Hold `pa_mutex()`.
void await_library_idle();

/// Whether no library call is in flight (direct reads of the library are
/// safe while the caller holds `pa_mutex()`).
bool library_idle();

/// The text of a library that did not answer within `wait` while `doing`.
std::string library_silent_text(const char* doing, std::chrono::milliseconds wait);

}  // namespace vk
