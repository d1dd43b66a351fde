#pragma once
// Host-API-specific stream settings. The Windows-only kinds (WASAPI exclusive
// mode, ASIO channel selectors) are described here on every platform so the
// candidate rules can be tested anywhere; only a Windows build can apply them.

#include <portaudio.h>

#include <string>

namespace vk {

/// What a stream asks of its host API beyond the common parameters.
struct HostSettings {
  enum class Kind { kNone, kWasapiExclusive, kAsio };
  Kind kind = Kind::kNone;
  /// ASIO channel selectors: the interface's inputs 1/2 and outputs L/R.
  int asio_input_channels[2] = {0, 1};
  int asio_output_channels[2] = {0, 1};

  static HostSettings none() { return {}; }
  static HostSettings wasapi_exclusive() { return {Kind::kWasapiExclusive}; }
  static HostSettings asio() { return {Kind::kAsio}; }
  bool operator==(const HostSettings& o) const;
  /// "none", "wasapi-exclusive" or "asio".
  std::string describe() const;
};

/// Whether this build of the audio library offers WASAPI stream settings.
bool wasapi_settings_available();

/// Pa_OpenStream with the host-specific structures for `s` attached to both
/// directions' parameters. Returns PortAudio's error code. Throws RuntimeError
/// when the settings cannot be applied on this platform. Call it on the
/// library worker (library_worker.hpp).
PaError open_pa_stream(PaStream** stream, PaStreamParameters& input, PaStreamParameters& output,
                       const HostSettings& s, double samplerate, unsigned long frames_per_buffer,
                       PaStreamCallback* callback, void* user);

}  // namespace vk
