#pragma once
// Two short, fenced uses of a live stream: the round-trip measurement (one
// click out, found again in the input by cross-correlation) and the zero-gain
// existence check (a stream that runs with silent output to prove a device
// opens and runs without xruns).
//
// Threads: the caller's thread opens, sleeps and closes; the callbacks only
// copy between preallocated arrays and the stream's blocks.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vk {

/// The text reported when the click is not found.
inline constexpr const char* ROUNDTRIP_HINT =
    "the click was not found in the input. Route the output back to the input (a loopback cable, or point "
    "the "
    "mic at the speaker) and make sure the input is not muted.";

/// Options of `measure_roundtrip`.
struct RoundTripOptions {
  double seconds = 1.5;
  int blocksize = 128;
  std::optional<int> samplerate;  ///< none: the output device's default
  bool allow_audio = false;
  bool enable_asio = true;
  std::optional<int> input_device;
  std::optional<int> output_device;
  double amplitude = 0.25;
};

/// What the correlation found in a recording.
struct ClickSearch {
  std::optional<int> delay_samples;  ///< set when the click was found
  double confidence_snr = 0.0;
  double input_rms = 0.0;
  double noise_rms = 0.0;
};

/// The round-trip result, fields in wire order by `to_json`.
struct RoundTripResult {
  int samplerate = 0;
  int blocksize = 0;
  int input = -1;
  int output = -1;
  std::string input_name;
  std::string output_name;
  double reported_latency_ms = 0.0;
  std::optional<double> measured_roundtrip_ms;
  std::optional<int> measured_samples;
  double confidence_snr = 0.0;
  long long xruns = 0;
  double input_rms = 0.0;
  double noise_rms = 0.0;
  bool ok = false;
  std::string hint;

  Json to_json() const;
};

/// The click: max(8, floor(0.002 * rate)) samples of a symmetric Hann window
/// times `amplitude`.
std::vector<float> roundtrip_click(int samplerate, double amplitude);

/// Finds `click`, sent at sample `lead`, in `recording` (64-bit analysis): the
/// largest |cross-correlation| over every full overlap, SNR = peak / RMS of
/// the correlation; found when SNR >= 6 and the delay is positive.
ClickSearch find_click(const std::vector<float>& recording, const std::vector<float>& click, int lead);

/// Fenced ("measure the round-trip latency (it emits a click)"), capped at
/// 3.0 s: plays one click on the resolved pair and measures when it returns.
RoundTripResult measure_roundtrip(const RoundTripOptions& options);

/// Options of `existence_check`.
struct ExistenceOptions {
  double seconds = 1.5;
  int blocksize = 128;
  bool allow_audio = false;
  bool enable_asio = true;
  std::optional<std::string> force;
};

/// The existence-check result.
struct ExistenceResult {
  std::string engine;
  int samplerate = 0;
  double latency_ms = 0.0;
  long long xruns = 0;
  long long blocks = 0;
  double out_peak = 0.0;

  Json to_json() const;
};

/// Fenced ("open the zero-gain existence-check stream"), capped at 3.0 s:
/// opens the probed live stream with all-zero output for `seconds` and
/// reports its two lines through `print` (standard output when empty).
ExistenceResult existence_check(const ExistenceOptions& options,
                                const std::function<void(const std::string&)>& print = {});

}  // namespace vk
