#pragma once
// WAV files and a child process for the render-tool tests.

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vk::test {

namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

/// Runs the render tool with `args` (already quoted) and captures both streams.
inline ToolRun run_render_tool(const std::string& args) {
  fs::path err = fs::temp_directory_path() / ("vk-render-err-" + std::to_string(::getpid()));
  std::string cmd = std::string(VK_RENDER_TOOL) + " " + args + " 2>" + err.string();
  ToolRun r{0, "", ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(err);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  fs::remove(err);
  return r;
}

/// Writes interleaved float samples as a 32-bit float WAV.
inline void write_wav(const fs::path& p, const std::vector<float>& interleaved, int channels,
                      int rate = 48000) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
}

/// Reads a 2-channel WAV into its left and right channels.
inline std::pair<std::vector<float>, std::vector<float>> read_stereo(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  std::vector<float> inter(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  std::vector<float> l(info.frames), r(info.frames);
  for (sf_count_t k = 0; k < info.frames; ++k) {
    l[k] = inter[k * info.channels];
    r[k] = inter[k * info.channels + (info.channels > 1 ? 1 : 0)];
  }
  return {l, r};
}

/// 8 harmonics of f0 with 1/k amplitudes, scaled to `peak`.
inline std::vector<float> harmonic_voice(double f0, int frames, double peak = 0.25, int rate = 48000) {
  std::vector<double> x(frames);
  double big = 0;
  for (int i = 0; i < frames; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * f0 * h * i / rate) / h;
    x[i] = v;
    big = std::max(big, std::fabs(v));
  }
  std::vector<float> out(frames);
  for (int i = 0; i < frames; ++i) out[i] = static_cast<float>(x[i] * peak / big);
  return out;
}

/// Magnitude of one frequency over [from, to) (Goertzel, normalised to a sine's amplitude).
inline double tone_amplitude(const std::vector<float>& x, double freq, size_t from, size_t to,
                             int rate = 48000) {
  double w = 2 * M_PI * freq / rate, re = 0, im = 0;
  for (size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(w * i);
    im -= x[i] * std::sin(w * i);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

inline double rms(const std::vector<float>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace vk::test
