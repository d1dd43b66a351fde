#pragma once
// Internal: the three decoding backends and the child-process runner they
// share with the capability probe. Each backend throws DecodeError with its
// own text; `load_audio_stereo` turns those into the attempts list.

#include <optional>
#include <string>
#include <vector>

#include "song/decode.hpp"

namespace vk::decode {

/// libsndfile: the whole file as 32-bit float at the file's rate, read in
/// pieces so that `progress` (when given) hears how far it got.
DecodedFrames read_libsndfile(const std::string& path, const DecodeProgress& progress = {});
/// "libsndfile-1.2.0 (AIFF, FLAC, ...)".
std::string libsndfile_description();

/// ffmpeg through a child process; `samplerate` is passed as "-ar" when given.
DecodedFrames read_ffmpeg(const std::string& path, std::optional<double> samplerate);

/// The built-in RIFF reader of 8-, 16-, 24- and 32-bit integer PCM.
DecodedFrames read_wave(const std::string& path);

/// Throws DecodeError when `samples` would not fit in memory.
void check_fits(double samples);

struct ChildResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
  bool timed_out = false;
  bool overflow = false;  // standard output passed `max_out_bytes`
};

/// Runs `exe` with `args` (no shell, standard input closed), capturing both
/// outputs. Past `timeout_s`, or once standard output passes `max_out_bytes`,
/// the child is killed and the flags say why. Throws RuntimeError when the
/// program cannot be started.
ChildResult run_child(const std::string& exe, const std::vector<std::string>& args, double timeout_s,
                      std::size_t max_out_bytes);

/// The path as ffmpeg must see it: absolute and behind its "file:" protocol,
/// so a name beginning with "-" or looking like a protocol ("concat:",
/// "http:") is read as a local file and nothing else.
std::string local_file_argument(const std::string& path);

}  // namespace vk::decode
