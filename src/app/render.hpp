#pragma once
// The offline render: a WAV file through the chain exactly as the audio
// callback drives it, block by block.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vk {

struct RenderOptions {
  std::optional<std::string> preset;
  std::vector<std::string> sets;  // "unit.param=jsonvalue", applied in order
  std::optional<double> samplerate;
  std::optional<int> blocksize;
  bool no_autotune = false;
  std::string input;
  std::string output;
  /// Also records the output as a 16-bit take, frame for frame (--take).
  std::optional<std::string> take;
};

/// Renders and returns the summary line's fields ("frames", "seconds", "peak",
/// "rms", "latency", "pending", and "take" with a take). Failures raise the
/// system's errors.
Json render_file(const RenderOptions& opts);

/// Splits "unit.param=value" and parses the value as JSON (a bare word that is
/// not JSON is taken as text). ValueError for a malformed assignment.
struct Assignment {
  std::string unit, param;
  Json value;
};
Assignment parse_assignment(const std::string& text);

}  // namespace vk
