#pragma once
// The PortAudio entry points that can wait on a driver or an audio server
// (JACK talks to its server in every one of them; ALSA's format check opens
// the device). The audio layer calls them
// only through this table, and only on the library worker (library_worker.hpp),
// so a test can put a call in that blocks until it is released.

#include <portaudio.h>

namespace vk {

/// The waiting entry points, PortAudio's by default.
struct PaCalls {
  PaError (*initialize)() = nullptr;
  PaError (*terminate)() = nullptr;
  PaError (*open_stream)(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                         double samplerate, unsigned long frames_per_buffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* user) = nullptr;
  PaError (*start_stream)(PaStream* stream) = nullptr;
  PaError (*abort_stream)(PaStream* stream) = nullptr;
  PaError (*close_stream)(PaStream* stream) = nullptr;
  PaError (*is_format_supported)(const PaStreamParameters* input, const PaStreamParameters* output,
                                 double samplerate) = nullptr;
};

/// PortAudio's own entry points.
PaCalls portaudio_calls();

/// The table in use. Read on the library worker only.
const PaCalls& pa_calls();

/// Replaces the table (tests). Only while no library call is in flight.
void set_pa_calls(const PaCalls& calls);

}  // namespace vk
