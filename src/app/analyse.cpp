/*
 * Decodes one audio file, runs the whole-song analysis on its samples and flattens the estimate
 * into one JSON object. Decoding and analysis are timed apart, and an exception from either passes
 * through to the caller.
 */
#include "app/analyse.hpp"

#include <chrono>

#include "song/decode.hpp"
#include "song/whole.hpp"

namespace vk {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Json analyse_file(const std::string& path, const std::optional<std::string>& profile, WholeKeyMethod method) {
  const auto t0 = std::chrono::steady_clock::now();
  const DecodedAudio audio = load_audio(path);
  const double decode_s = seconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  const SongEstimate e = analyse_whole(audio.samples, audio.samplerate, nullptr, nullptr, profile, method);
  const double time_s = seconds_since(t1);
  Json out;
  out["path"] = path;
  out["key"] = e.key.tonic;
  out["mode"] = e.key.mode;
  out["confidence"] = e.key.confidence;
  out["runner_up"] = e.key.runner_up;
  // A song without a tempo estimate still gets all three tempo keys, as null.
  out["bpm"] = e.tempo ? Json(e.tempo->bpm) : Json(nullptr);
  out["meter"] = e.tempo ? Json(e.tempo->meter) : Json(nullptr);
  out["tempo_confidence"] = e.tempo ? Json(e.tempo->confidence) : Json(nullptr);
  // The cast keeps the fraction: 66150 samples at 44100 Hz give 1.5.
  out["seconds"] = static_cast<double>(audio.samples.size()) / audio.samplerate;
  out["decode_s"] = decode_s;
  out["time_s"] = time_s;
  return out;
}

}  // namespace vk
