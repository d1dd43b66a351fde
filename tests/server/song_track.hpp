#pragma once
// Backing tracks for the server tests: a chord loop in A minor with a click
// at 120 BPM, written as a 16-bit stereo WAV at any rate.

#include <sndfile.h>

#include <filesystem>
#include <string>
#include <vector>

#include "song/song_signals.hpp"

namespace vk::test {

/// `seconds` (a multiple of 8) of A minor, F, C, G with clicks at 120 BPM,
/// the right side a few samples behind the left; the mono mix it decodes to
/// is what `mono` receives when given.
inline void write_song_wav(const std::filesystem::path& path, double rate, double seconds = 16.0,
                           std::vector<float>* mono = nullptr) {
  std::vector<float> loop = chord_loop({A_MIN, F_MAJ, C_MAJ, G_MAJ}, 2.0, rate);
  const std::vector<float> clicks = click_track(120.0, 8.0, rate);
  for (std::size_t i = 0; i < loop.size() && i < clicks.size(); ++i) loop[i] += clicks[i];
  const std::size_t n = static_cast<std::size_t>(seconds / 8.0) * loop.size();
  std::vector<float> frames(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    frames[2 * i] = 0.6f * loop[i % loop.size()];
    frames[2 * i + 1] = 0.6f * loop[(i + 5) % loop.size()];
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  std::filesystem::create_directories(path.parent_path());
  SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
  if (!f) return;
  sf_writef_float(f, frames.data(), static_cast<sf_count_t>(n));
  sf_close(f);
  if (mono) {
    mono->resize(n);
    for (std::size_t i = 0; i < n; ++i) (*mono)[i] = 0.5f * (frames[2 * i] + frames[2 * i + 1]);
  }
}

}  // namespace vk::test
