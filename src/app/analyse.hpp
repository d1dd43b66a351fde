#pragma once
// The song-analysis tool's work for one file: decode, analyse whole, report.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "song/key_peaks.hpp"

namespace vk {

/// {"path", "key", "mode", "confidence", "runner_up", "bpm", "meter",
/// "tempo_confidence", "seconds" (audio analysed), "decode_s", "time_s"
/// (analysis time)}. `method` is the whole-file key analysis (the machine
/// setting "song_key_method"; "peaks" always scores with its own profile).
/// Failures raise the system's errors (DecodeError, ...).
Json analyse_file(const std::string& path, const std::optional<std::string>& profile = std::nullopt,
                  WholeKeyMethod method = WholeKeyMethod::blend);

}  // namespace vk
