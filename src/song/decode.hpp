#pragma once
// Backing-track decoding to mono 32-bit float at an optional target rate.
// Backends are tried in order; today only libsndfile is built in.

#include <optional>
#include <string>
#include <vector>

namespace vk {

struct DecodedAudio {
  std::vector<float> samples;  // mono: the average of the file's channels
  double samplerate = 0.0;
  std::string backend;  // "libsndfile"
};

/// Decodes a file. DecodeError "no such file: PATH" when it is not a regular
/// file, or "could not decode NAME. Tried: ..." listing what each backend said.
/// With a target rate more than 0.5 Hz away from the file's, the mono signal
/// is resampled to it.
DecodedAudio load_audio(const std::string& path, std::optional<double> target_samplerate = std::nullopt);

}  // namespace vk
