/*
 * Keeps one process-wide table of PortAudio function pointers that readers share by reference and
 * a setter overwrites whole.
 */
#include "audio/pa_calls.hpp"

namespace vk {

namespace {

PaCalls& table() {
  // Filled on first use, so even a replacement made before any read lands after the defaults.
  static PaCalls calls = portaudio_calls();
  return calls;
}

}  // namespace

PaCalls portaudio_calls() {
  PaCalls c;
  c.initialize = &Pa_Initialize;
  c.terminate = &Pa_Terminate;
  c.open_stream = &Pa_OpenStream;
  c.start_stream = &Pa_StartStream;
  c.abort_stream = &Pa_AbortStream;
  c.close_stream = &Pa_CloseStream;
  c.is_format_supported = &Pa_IsFormatSupported;
  return c;
}

const PaCalls& pa_calls() { return table(); }

void set_pa_calls(const PaCalls& calls) { table() = calls; }

}  // namespace vk
