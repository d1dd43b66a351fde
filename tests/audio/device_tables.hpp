#pragma once
// Device tables as data: machines the audio layer must handle, written the way
// PortAudio enumerates them.

#include <string>
#include <vector>

#include "audio/devices.hpp"

namespace vk::test {

inline DeviceRow dev(int index, std::string name, std::string api, int in, int out, double rate = 48000.0) {
  DeviceRow r;
  r.index = index;
  r.name = std::move(name);
  r.hostapi = std::move(api);
  r.max_input_channels = in;
  r.max_output_channels = out;
  r.default_samplerate = rate;
  r.preferred = is_preferred_name(r.name);
  return r;
}

inline DeviceTable table(std::vector<DeviceRow> rows, std::optional<int> def_in = std::nullopt,
                         std::optional<int> def_out = std::nullopt) {
  DeviceTable t;
  for (auto& r : rows) {
    bool known = false;
    for (const auto& h : t.hostapis) known = known || h == r.hostapi;
    if (!known) t.hostapis.push_back(r.hostapi);
    r.is_default_input = def_in && *def_in == r.index;
    r.is_default_output = def_out && *def_out == r.index;
  }
  t.rows = std::move(rows);
  t.default_input = def_in;
  t.default_output = def_out;
  return t;
}

/// A Windows machine with the ZenGo interface under MME (names truncated to
/// 31 characters), WASAPI and ASIO, plus the laptop's own devices.
inline DeviceTable windows_machine() {
  return table(
      {dev(0, "Microsoft Sound Mapper - Input", "MME", 2, 0),
       dev(1, "Microphone (ZenGo Interface USB", "MME", 2, 0),
       dev(2, "Microphone (Realtek Audio)", "MME", 2, 0),
       dev(3, "Microsoft Sound Mapper - Output", "MME", 0, 2),
       dev(4, "Speakers (ZenGo Interface USB A", "MME", 0, 2),
       dev(5, "Speakers (Realtek Audio)", "MME", 0, 2), dev(6, "ZenGo ASIO Driver", "ASIO", 8, 8, 44100.0),
       dev(7, "Speakers (ZenGo Interface USB Audio)", "Windows WASAPI", 0, 2),
       dev(8, "Microphone (ZenGo Interface USB Audio) 3/4", "Windows WASAPI", 2, 0),
       dev(9, "Microphone (ZenGo Interface USB Audio) 1/2", "Windows WASAPI", 2, 0),
       dev(10, "Microphone (Realtek Audio)", "Windows WASAPI", 2, 0)},
      2, 5);
}

/// A laptop with no interface plugged in and no defaults known.
inline DeviceTable plain_laptop() {
  return table({dev(0, "HDMI 1", "ALSA", 0, 8), dev(1, "Built-in Mic", "ALSA", 2, 0),
                dev(2, "Built-in Speakers", "ALSA", 0, 2)});
}

}  // namespace vk::test
