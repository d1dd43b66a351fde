/*
 * Turns an audio file into float samples by trying a table of backends in order and keeping the
 * first result that holds any samples. `load_audio` builds on `load_audio_stereo`: the interleaved
 * frames are averaged to one channel, then resampled if the target rate differs enough. Failures
 * on the way are collected as text and surface together in one DecodeError. The capability report
 * is a separate path whose answer is cached behind a mutex; the child time limits are shared,
 * unguarded state.
 */
#include "song/decode.hpp"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <span>
#include <sstream>

#include "base/error.hpp"
#include "song/decode_backends.hpp"
#include "song/tempo.hpp"

namespace vk {

namespace {

constexpr const char* kAdvice =
    "For MP3 or M4A files, install ffmpeg and put it on PATH; for WAV, FLAC or OGG files, install the "
    "libsndfile reader.";

std::mutex capabilities_mutex;
std::optional<Json> capabilities_cache;

std::string ffmpeg_description() {
  const std::optional<std::string> exe = find_executable("ffmpeg");
  if (!exe) return "not on PATH";
  try {
    // The output is capped at 1 MiB, far above what a version text needs.
    const decode::ChildResult r =
        decode::run_child(*exe, {"-version"}, child_time_limits().version_s, std::size_t{1} << 20);
    if (r.timed_out) {
      // A stream prints the default limit as "10", where `std::to_string` would give "10.000000".
      std::ostringstream limit;
      limit << child_time_limits().version_s;
      throw RuntimeError("no answer within " + limit.str() + " s");
    }
    // Without a newline, `find` gives `npos` and the whole output is taken. An empty first line
    // falls back to the program's path.
    const std::string first = r.out.substr(0, r.out.find('\n'));
    return first.empty() ? *exe : first;
  } catch (const std::exception& e) {
    return "found at " + *exe + " but would not run (" + e.what() + ")";
  }
}

}  // namespace

ChildTimeLimits& child_time_limits() {
  static ChildTimeLimits limits;
  return limits;
}

DecodedFrames load_audio_stereo(const std::string& path, std::optional<double> samplerate,
                                const DecodeProgress& progress) {
  std::error_code ec;
  // The error-code form reports a path that cannot be examined as a missing file instead of
  // raising a filesystem error.
  if (!std::filesystem::is_regular_file(path, ec)) throw DecodeError("no such file: " + path);
  struct Backend {
    const char* name;
    DecodedFrames (*read)(const std::string&, std::optional<double>, const DecodeProgress&);
  };
  // The table's order is the order of the attempts. The lambdas capture nothing, so they convert
  // to plain function pointers and give three readers with different parameters one signature.
  static constexpr Backend backends[] = {
      {"libsndfile", [](const std::string& p, std::optional<double>,
                        const DecodeProgress& progress) { return decode::read_libsndfile(p, progress); }},
      {"ffmpeg", [](const std::string& p, std::optional<double> sr,
                    const DecodeProgress&) { return decode::read_ffmpeg(p, sr); }},
      {"wave", [](const std::string& p, std::optional<double>,
                  const DecodeProgress&) { return decode::read_wave(p); }},
  };
  std::vector<std::string> attempts;
  for (const Backend& b : backends) {
    try {
      DecodedFrames out = b.read(path, samplerate, progress);
      // An empty result counts as a failure, so the next backend still gets its turn.
      if (!out.samples.empty()) {
        out.backend = b.name;
        return out;
      }
      attempts.push_back(std::string(b.name) + ": decoded 0 samples");
    } catch (const Error& e) {
      // Each message is cut to 160 bytes to keep the final list readable. An exception that is
      // neither `Error` nor `bad_alloc` leaves the function at once.
      attempts.push_back(std::string(b.name) + ": " + e.kind() + ": " + std::string(e.what()).substr(0, 160));
    } catch (const std::bad_alloc&) {
      attempts.push_back(std::string(b.name) + ": MemoryError: out of memory");
    }
  }
  std::string text = "could not decode " + std::filesystem::path(path).filename().string() + ". Tried:";
  for (const std::string& a : attempts) text += "\n  - " + a;
  text += "\n\n";
  text += kAdvice;
  throw DecodeError(text);
}

DecodedAudio mix_to_mono(DecodedFrames&& raw) {
  DecodedAudio out;
  out.backend = std::move(raw.backend);
  out.samplerate = raw.samplerate;
  const std::size_t ch = static_cast<std::size_t>(raw.channels);
  // Taken before the samples are moved out, since it is computed from their number. `channels`
  // must be at least 1 because it is the divisor.
  const std::size_t frames = raw.frames();
  if (ch == 1) {
    out.samples = std::move(raw.samples);
    out.samples.resize(frames);
    return out;
  }
  out.samples.resize(frames);
  // Stereo samples 0.2, 0.4, -1.0, 1.0 become 0.3 and 0.0. Samples short of a whole frame at the
  // end are left out.
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += raw.samples[i * ch + c];
    out.samples[i] = sum / static_cast<float>(ch);
  }
  raw.samples = {};
  return out;
}

DecodedAudio load_audio(const std::string& path, std::optional<double> samplerate,
                        std::optional<double> target_samplerate, const DecodeProgress& progress) {
  DecodedAudio out = mix_to_mono(load_audio_stereo(path, samplerate, progress));
  // Decoded at 44100 with a target of 48000, the signal is resampled; at 48000.4 it is kept, and
  // the decoded rate is what gets reported.
  if (target_samplerate && std::abs(*target_samplerate - out.samplerate) > 0.5) {
    const std::vector<double> r =
        resample(std::span<const float>(out.samples), out.samplerate, *target_samplerate);
    out.samples.assign(r.begin(), r.end());
    out.samplerate = *target_samplerate;
  }
  return out;
}

// A single rate is the resampling target; ffmpeg is then asked for no particular rate.
DecodedAudio load_audio(const std::string& path, std::optional<double> target_samplerate) {
  return load_audio(path, std::nullopt, target_samplerate);
}

Json capabilities(bool refresh) {
  {
    std::lock_guard lock(capabilities_mutex);
    // The copy is made before the lock is released, so a refresh elsewhere cannot change it
    // midway.
    if (capabilities_cache && !refresh) return *capabilities_cache;
  }
  // Probed outside the lock: the ffmpeg probe starts a child process, and two
  // callers filling the cache at once get the same answer.
  Json caps = Json::object();
  caps["libsndfile"] = decode::libsndfile_description();
  caps["ffmpeg"] = ffmpeg_description();
  caps["wave"] = "built-in reader: uncompressed integer PCM WAV (8, 16, 24 and 32 bit) only";
  // Held just for the store. When two probes overlap, the later store stays in the cache, and each
  // caller returns its own result.
  std::lock_guard lock(capabilities_mutex);
  capabilities_cache = caps;
  return caps;
}

}  // namespace vk
