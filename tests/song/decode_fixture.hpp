#pragma once
// Decoding fixtures: a scratch folder per test, hand-made WAV bytes (so a
// header can say what a real writer never would), and a guard that sets PATH
// and the working directory for one test and puts them back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

/// RIFF WAV bytes: a PCM "fmt " chunk and a "data" chunk. `data_size`
/// overrides the data chunk's stated size (a lying header).
inline std::string wav_bytes(int channels, int bits, std::uint32_t rate, const std::string& data,
                             std::optional<std::uint32_t> data_size = std::nullopt, std::uint16_t tag = 1) {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto u16 = [](std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  const int width = (bits + 7) / 8;
  std::string fmt = u16(tag) + u16(static_cast<std::uint32_t>(channels)) + u32(rate) +
                    u32(rate * static_cast<std::uint32_t>(channels * width)) +
                    u16(static_cast<std::uint32_t>(channels * width)) + u16(static_cast<std::uint32_t>(bits));
  std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" +
                     u32(data_size.value_or(static_cast<std::uint32_t>(data.size()))) + data;
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

/// Little-endian bytes of signed samples of `width` bytes (unsigned for 1).
inline std::string pcm_bytes(const std::vector<long long>& values, int width) {
  std::string out;
  for (long long v : values)
    for (int b = 0; b < width; ++b)
      out += static_cast<char>((static_cast<unsigned long long>(v) >> (8 * b)) & 0xFF);
  return out;
}

class ScratchDir : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vk_decode_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
    std::filesystem::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  /// An executable shell script.
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
    return p;
  }
};

/// Sets PATH (and optionally the working directory) until destroyed.
class EnvGuard {
 public:
  explicit EnvGuard(const std::string& path, std::optional<std::filesystem::path> cwd = std::nullopt)
      : old_cwd_(std::filesystem::current_path()) {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", path.c_str(), 1);
    if (cwd) std::filesystem::current_path(*cwd);
  }
  ~EnvGuard() {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::filesystem::current_path(old_cwd_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::optional<std::string> old_path_;
  std::filesystem::path old_cwd_;
};

}  // namespace vk::test
