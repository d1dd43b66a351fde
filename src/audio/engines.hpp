#pragma once
// Stream opening with engine probing. Every candidate host API ("engine") for
// the resolved devices is opened and closed once and the one reporting the
// lowest latency wins. The order is fixed and is a latency requirement: the
// resolved pair, then the WASAPI shared pair of the same hardware, then ASIO
// last (an ASIO driver probed after a WASAPI open/close settles on its small
// buffer).
//
// Threads: control threads; probing opens real streams and may take seconds.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices.hpp"
#include "audio/host_settings.hpp"
#include "audio/stream.hpp"

namespace vk {

/// One engine to probe: its label, device pair and host-API settings.
struct EngineCandidate {
  std::string label;
  int input = -1;
  int output = -1;
  HostSettings settings;
};

/// The fastest candidate that opened.
struct EngineChoice {
  std::string label;
  int input = -1;
  int output = -1;
  HostSettings settings;
  double latency_ms = 0.0;
  /// The chosen output device's default rate (0.0 when the library has none).
  double output_default_samplerate = 0.0;
  /// The chosen devices' names and host APIs in the enumeration they were
  /// probed in: what finds them again in another initialisation.
  std::string input_name, input_hostapi, output_name, output_hostapi;
  /// The resolved pair and why each side was chosen (for failure texts).
  ResolvedDevices resolved;
};

/// Options of `find_devices` / `probe_engines`.
struct ProbeOptions {
  std::optional<std::string> force;  ///< "asio": only ASIO; "wasapi": never ASIO
  bool exclusive = false;
  int block = 128;
  bool allow_audio = false;
  bool enable_asio = true;
  int samplerate = 44100;
  std::optional<int> input_device;
  std::optional<int> output_device;
};

/// The candidates for a resolved pair, in probing order, from a fresh device
/// list (pure: no library call). `wasapi_settings` says whether the library
/// offers WASAPI exclusive mode.
std::vector<EngineCandidate> engine_candidates(const std::vector<DeviceRow>& devices, int mic, int speaker,
                                               const ProbeOptions& options, bool wasapi_settings);

/// Opens one candidate, returns input + output latency in seconds; throws with
/// the library's message when it cannot open.
using ProbeOpener = double (*)(const EngineCandidate& candidate, int samplerate, int block, bool enable_asio);

/// Probes the candidates in order. `tried` receives (label, "failed: ..." or
/// "12.3 ms") per candidate. The lowest latency wins; ties keep the earlier.
/// A candidate the library does not answer for (LibrarySilentError) ends the
/// probing with that failure: the library is still inside its call, so the
/// later candidates could only wait for it again.
std::optional<EngineChoice> probe_candidates(const std::vector<EngineCandidate>& candidates, int samplerate,
                                             int block, bool enable_asio, ProbeOpener opener,
                                             std::vector<std::pair<std::string, std::string>>& tried);

/// The real opener: a callback-less duplex stream opened, started, measured,
/// stopped and closed.
double probe_with_library(const EngineCandidate& candidate, int samplerate, int block, bool enable_asio);

/// Fenced ("probe audio engines (probing opens a stream)"): resolves the
/// devices and probes their engines. Throws RuntimeError when none opens, or
/// LibrarySilentError (a RuntimeError) when the library does not answer.
EngineChoice find_devices(const ProbeOptions& options);
/// `find_devices` under its second name.
EngineChoice probe_engines(const ProbeOptions& options);

/// Options of `open_stream`.
struct OpenOptions {
  std::optional<int> samplerate;  ///< none: the chosen output device's default rate
  int blocksize = 128;
  std::optional<std::string> force;
  bool exclusive = false;
  bool allow_audio = false;
  bool enable_asio = true;
  std::optional<int> input_device;
  std::optional<int> output_device;
};

/// An opened, not yet started, live stream and how it was chosen.
struct OpenedStream {
  std::unique_ptr<DuplexStream> stream;
  std::string label;
  int samplerate = 0;
  double probe_latency_ms = 0.0;
};

/// The rate engines are probed at: the given one, else the system default
/// output device's default rate, else 44100.
int probe_samplerate(const std::optional<int>& given, const DeviceTable& table);
/// The rate the live stream opens at: the given one, else the chosen engine's
/// output device's default rate (which may differ from the probe rate), else
/// the probe rate.
int stream_samplerate(const std::optional<int>& given, const EngineChoice& choice, int probe_rate);

/// Fenced ("open the duplex stream"): probes the engines and opens the winner
/// with `callback`. Starting, stopping and closing it is the caller's.
OpenedStream open_stream(AudioCallback callback, const OpenOptions& options);

/// Opens the live stream on a probed choice, in an initialisation of the
/// library of its own, with `callback`, unstarted. Not fenced: callers fence.
/// Throws RuntimeError ("could not open any audio engine ..."), or
/// LibrarySilentError as it came when the library did not answer.
std::unique_ptr<DuplexStream> open_choice(const EngineChoice& choice, int samplerate, int blocksize,
                                          AudioCallback callback, bool enable_asio);

/// Fenced ("query supported sample rates"): for each rate, whether both the
/// resolved input and output accept 2 channels of 32-bit float at it. The
/// checks (they may open the devices) run on the library worker within the
/// answer wait; LibrarySilentError when they do not return in it.
std::vector<std::pair<int, bool>> supported_samplerates(std::optional<int> input_device = std::nullopt,
                                                        std::optional<int> output_device = std::nullopt,
                                                        bool enable_asio = true, bool allow_audio = false,
                                                        const std::vector<int>& rates = {44100, 48000, 88200,
                                                                                         96000});

}  // namespace vk
