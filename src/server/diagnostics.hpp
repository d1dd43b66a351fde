#pragma once
// The "diagnostics" report: the engine's numbers, gathered in one commit, and
// the sentences a singer can act on, built from them after the rack lock is
// given up.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vk {

class Bridge;
class RackLock;

/// What the report is built from, copied under the rack lock.
struct DiagnosticsInputs {
  Json latency = Json::object();  ///< the chain's latency report
  double mic1_peak = 0.0;         ///< meter taps
  double mic2_peak = 0.0;
  double out_peak = 0.0;
  bool clip = false;
  std::int64_t xruns = 0;
  Json pitch = Json::object();       ///< the autotune unit's readout
  Json suggestion = Json::object();  ///< its voice-range advice
  int autotune_samples = 0;          ///< what the autotune adds in the signal path now
  double samplerate = 48000.0;       ///< the chain's
  Json transport = Json::object();   ///< the playback source's transport
  Json feed = Json::object();        ///< the song feed's status
  Json song = Json::object();        ///< the song readout
  std::string engine;                ///< the stream's host API label
  bool running = false;
  double driver_ms = 0.0;  ///< the latency the audio library claims
  int blocksize = 128;     ///< the bridge's
  std::filesystem::path settings_file;
  std::string settings_error;
};

/// Copies the report's inputs; runs inside a commit.
DiagnosticsInputs collect_diagnostics(Bridge& bridge, const RackLock& lock);

/// The warnings that apply, in their fixed order.
std::vector<std::string> diagnostics_warnings(const DiagnosticsInputs& in);

/// The report after its `type`: "audio", "latency", "input", "song",
/// "capabilities" and "warnings". `decoders` and `loopback` are what the
/// decoders and the loopback backends answered for this call.
Json diagnostics_report(const DiagnosticsInputs& in, const Json& decoders, const Json& loopback);

}  // namespace vk
