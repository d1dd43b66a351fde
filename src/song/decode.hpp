#pragma once
// Backing-track decoding: a file chosen by the user into 32-bit float samples.
// Three backends are tried in order: libsndfile in process, then the ffmpeg
// program as a child process (never linked), then a built-in reader of
// uncompressed integer PCM WAV. The result says which one was used; when none
// could read the file, the DecodeError lists what each one said.
//
// Threads: a control thread (a song load), never the audio thread. A decode of
// a long file through ffmpeg can take minutes: callers hold no lock meanwhile.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vk {

/// The largest decode kept in memory, in samples (2 GiB of 32-bit float, about
/// 93 minutes of 48 kHz stereo). A file claiming more is refused before any
/// storage for it is taken.
inline constexpr std::size_t MAX_DECODED_SAMPLES = std::size_t{1} << 29;

/// Told now and then during a decode how much of the file is read (0 to 1),
/// by the backends that know (libsndfile does; the ffmpeg child does not).
/// Runs on the decoding thread; a failure it raises ends the decode.
using DecodeProgress = std::function<void(double fraction)>;

/// One channel of audio.
struct DecodedAudio {
  std::vector<float> samples;  // mono: the average of the file's channels
  double samplerate = 0.0;
  std::string backend;  // "libsndfile", "ffmpeg" or "wave"
};

/// Frames x channels, interleaved.
struct DecodedFrames {
  std::vector<float> samples;
  int channels = 1;
  double samplerate = 0.0;
  std::string backend;
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

/// Decodes a file keeping its channels. DecodeError "no such file: PATH" when
/// it is not a regular file, before any backend is tried; "could not decode
/// NAME. Tried:" with one line per attempt when every backend failed. A
/// requested sample rate goes to ffmpeg only (the others keep the file's).
DecodedFrames load_audio_stereo(const std::string& path, std::optional<double> samplerate = std::nullopt,
                                const DecodeProgress& progress = {});

/// The average of the channels, in 32-bit float (the samples are moved out).
DecodedAudio mix_to_mono(DecodedFrames&& frames);

/// Decodes to mono (the channel average). With a target rate more than 0.5 Hz
/// away from the decoded one, the whole signal is resampled once, here, and the
/// reported rate is the target. `samplerate` is the rate asked of ffmpeg.
DecodedAudio load_audio(const std::string& path, std::optional<double> samplerate,
                        std::optional<double> target_samplerate, const DecodeProgress& progress = {});
/// The same with only a target rate.
DecodedAudio load_audio(const std::string& path, std::optional<double> target_samplerate = std::nullopt);

/// What this machine can decode, probed once per process (again on refresh):
/// {"libsndfile": version and formats, "ffmpeg": its version line or "not on
/// PATH", "wave": what the built-in reader reads}. Starts a child process.
Json capabilities(bool refresh = false);

/// The program search shared by the ffmpeg and ffprobe steps: the directories
/// of PATH (the system's default path when PATH is not set), first match only.
/// A match in the current working directory is refused (no value), and the
/// search does not go on: a stray program in an unpacked download folder is
/// never run.
std::optional<std::string> find_executable(const std::string& name);

/// Limits that end a stuck child process, in seconds.
struct ChildTimeLimits {
  double version_s = 10.0;  // "ffmpeg -version"
  double decode_s = 900.0;  // the decode itself
  double probe_s = 30.0;    // ffprobe
};
/// The limits in force; tests shorten them. Set before decoding, not during.
ChildTimeLimits& child_time_limits();

}  // namespace vk
