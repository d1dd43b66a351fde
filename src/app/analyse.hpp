#pragma once
// The song-analysis tool's work for one file: decode, analyse whole, report.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace vk {

/// {"path", "key", "mode", "confidence", "runner_up", "bpm", "meter",
/// "tempo_confidence", "seconds" (audio analysed), "decode_s", "time_s"
/// (analysis time)}. Failures raise the system's errors (DecodeError, ...).
Json analyse_file(const std::string& path, const std::optional<std::string>& profile = std::nullopt);

}  // namespace vk
