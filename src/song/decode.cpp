#include "song/decode.hpp"

#include <sndfile.h>

#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "song/tempo.hpp"

namespace vk {

namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Frames x channels, interleaved, and the file's rate.
struct Interleaved {
  std::vector<float> samples;
  int channels = 1;
  double samplerate = 0.0;
};

Interleaved read_libsndfile(const std::string& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndCloser> f(sf_open(path.c_str(), SFM_READ, &info));
  if (!f) throw DecodeError(sf_strerror(nullptr));
  Interleaved out;
  out.channels = std::max(1, info.channels);
  out.samplerate = info.samplerate;
  out.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(out.channels));
  const sf_count_t got = sf_readf_float(f.get(), out.samples.data(), info.frames);
  out.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(0, got)) *
                     static_cast<std::size_t>(out.channels));
  return out;
}

}  // namespace

DecodedAudio load_audio(const std::string& path, std::optional<double> target_samplerate) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw DecodeError("no such file: " + path);
  std::vector<std::string> attempts;
  Interleaved raw;
  bool ok = false;
  try {
    raw = read_libsndfile(path);
    if (raw.samples.empty())
      attempts.push_back("libsndfile: decoded 0 samples");
    else
      ok = true;
  } catch (const Error& e) {
    attempts.push_back("libsndfile: " + e.kind() + ": " + std::string(e.what()).substr(0, 160));
  }
  if (!ok) {
    std::string text = "could not decode " + std::filesystem::path(path).filename().string() + ". Tried:";
    for (const std::string& a : attempts) text += "\n  - " + a;
    text +=
        "\n\nFor MP3 or M4A files, install ffmpeg and put it on PATH; for WAV, FLAC or OGG files, install "
        "the libsndfile reader.";
    throw DecodeError(text);
  }
  DecodedAudio out;
  out.backend = "libsndfile";
  out.samplerate = raw.samplerate;
  const std::size_t ch = static_cast<std::size_t>(raw.channels);
  const std::size_t frames = raw.samples.size() / ch;
  out.samples.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += raw.samples[i * ch + c];
    out.samples[i] = sum / static_cast<float>(ch);
  }
  if (target_samplerate && std::abs(*target_samplerate - raw.samplerate) > 0.5) {
    const std::vector<double> r =
        resample(std::span<const float>(out.samples), raw.samplerate, *target_samplerate);
    out.samples.assign(r.begin(), r.end());
    out.samplerate = *target_samplerate;
  }
  return out;
}

}  // namespace vk
