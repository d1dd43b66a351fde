#pragma once
// Access to the PortAudio library. PortAudio is not thread-safe, so every
// control-thread call into it (initialise, enumerate, open, start, stop, close,
// terminate) runs under one process-wide lock; the calls that can wait on a
// driver run on the library worker, bounded (library_worker.hpp). The audio
// callback never takes the lock.

#include <mutex>

namespace vk {

/// The lock serialising control-thread calls into PortAudio.
std::recursive_mutex& pa_mutex();

/// A hold on the initialised library: the first hold initialises it, the
/// last one terminates it, and holds in between (an enumeration inside a
/// measurement, the stream it then opens) reuse that one initialisation.
/// Holding one across an operation keeps its device indices valid from
/// enumeration to open.
/// The first construction also silences ALSA's and JACK's console chatter.
/// Throws RuntimeError when the library cannot start, or when it (or a call
/// left to the library worker before) does not answer within the answer wait
/// (library_worker.hpp). Takes `pa_mutex()`.
class PaLibrary {
 public:
  explicit PaLibrary(bool enable_asio = true);
  ~PaLibrary();
  PaLibrary(const PaLibrary&) = delete;
  PaLibrary& operator=(const PaLibrary&) = delete;

  /// The ASIO choice the process was first initialised with.
  static bool asio_enabled();
};

/// Routes ALSA's and JACK's diagnostic printing to nowhere (idempotent).
void silence_audio_chatter();

/// Pa_GetErrorText for an error code, as text.
const char* pa_error_text(int code);

}  // namespace vk
