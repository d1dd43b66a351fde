/*
 * Turns a HostSettings into the structure PortAudio reads through hostApiSpecificStreamInfo, then
 * opens the stream with it. On Windows, open_pa_stream has host_specific_info fill one storage
 * object per direction; elsewhere any kind but kNone throws before PortAudio is called. Failures
 * in PortAudio itself come back as its error code, not as an exception.
 */
#include "audio/host_settings.hpp"

#include <portaudio.h>

#include "audio/pa_calls.hpp"
#include "base/error.hpp"

#ifdef _WIN32
#include <pa_win_wasapi.h>
// ASIO is optional in a PortAudio build (it needs the ASIO SDK); a build
// without it has no ASIO devices, and asking for ASIO settings fails as on
// other platforms.
#if __has_include(<pa_asio.h>)
#include <pa_asio.h>
#define VK_PA_ASIO_HEADER 1
#endif
#endif

namespace vk {

#ifdef _WIN32
struct HostSettingsStorage {
  PaWasapiStreamInfo wasapi{};
#ifdef VK_PA_ASIO_HEADER
  PaAsioStreamInfo asio{};
#endif
};
#endif

// The selectors count for every kind, so two kNone settings with different channels compare
// unequal.
bool HostSettings::operator==(const HostSettings& o) const {
  return kind == o.kind && asio_input_channels[0] == o.asio_input_channels[0] &&
         asio_input_channels[1] == o.asio_input_channels[1] &&
         asio_output_channels[0] == o.asio_output_channels[0] &&
         asio_output_channels[1] == o.asio_output_channels[1];
}

std::string HostSettings::describe() const {
  switch (kind) {
    case Kind::kWasapiExclusive:
      return "wasapi-exclusive";
    case Kind::kAsio:
      return "asio";
    default:
      return "none";
  }
}

#ifdef _WIN32
bool wasapi_settings_available() { return true; }

namespace {
// The result points into `st`, which must therefore outlive the open call; it is null for kNone,
// meaning no extra settings.
void* host_specific_info(const HostSettings& s, bool input, HostSettingsStorage& st) {
  switch (s.kind) {
    case HostSettings::Kind::kWasapiExclusive:
      st.wasapi = PaWasapiStreamInfo{};
      st.wasapi.size = sizeof(PaWasapiStreamInfo);
      st.wasapi.hostApiType = paWASAPI;
      st.wasapi.version = 1;
      st.wasapi.flags = paWinWasapiExclusive;
      return &st.wasapi;
    case HostSettings::Kind::kAsio:
#ifdef VK_PA_ASIO_HEADER
      st.asio = PaAsioStreamInfo{};
      st.asio.size = sizeof(PaAsioStreamInfo);
      st.asio.hostApiType = paASIO;
      st.asio.version = 1;
      st.asio.flags = paAsioUseChannelSelectors;
      // PortAudio declares this field as a non-const pointer, hence the cast. It points into `s`
      // itself, and its two entries require a channelCount of 2 in that direction.
      st.asio.channelSelectors = const_cast<int*>(input ? s.asio_input_channels : s.asio_output_channels);
      return &st.asio;
#else
      throw RuntimeError("asio stream settings need a PortAudio built with ASIO support");
#endif
    default:
      return nullptr;
  }
}
}  // namespace
#else
bool wasapi_settings_available() { return false; }

#endif

PaError open_pa_stream(PaStream** stream, PaStreamParameters& input, PaStreamParameters& output,
                       const HostSettings& s, double samplerate, unsigned long frames_per_buffer,
                       PaStreamCallback* callback, void* user) {
  PaStreamParameters* in = &input;
  PaStreamParameters* out = &output;
#ifdef _WIN32
  // Two stores, because input and output carry different selectors. As locals they last until the
  // open below has returned.
  HostSettingsStorage in_store, out_store;
  in->hostApiSpecificStreamInfo = host_specific_info(s, true, in_store);
  out->hostApiSpecificStreamInfo = host_specific_info(s, false, out_store);
#else
  // Fails rather than quietly opening a stream without the requested mode.
  if (s.kind != HostSettings::Kind::kNone)
    throw RuntimeError(s.describe() + " stream settings are only available on Windows");
  in->hostApiSpecificStreamInfo = nullptr;
  out->hostApiSpecificStreamInfo = nullptr;
#endif
  return pa_calls().open_stream(stream, in, out, samplerate, frames_per_buffer, paNoFlag, callback, user);
}

}  // namespace vk
