#pragma once
// Reading back take files byte by byte, and scratch folders for them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vk::test {

/// The fields of a 16-bit PCM WAV file as its bytes state them.
struct WavBytes {
  std::vector<std::uint8_t> bytes;

  std::uint32_t u32(std::size_t at) const {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  }
  std::string tag(std::size_t at) const { return std::string(bytes.begin() + at, bytes.begin() + at + 4); }
  int channels() const { return u16(22); }
  int samplerate() const { return static_cast<int>(u32(24)); }
  std::uint32_t data_bytes() const { return u32(40); }
  std::int64_t frames() const { return data_bytes() / (2 * channels()); }
  /// Sample `i` of the interleaved data.
  std::int16_t sample(std::size_t i) const { return static_cast<std::int16_t>(u16(44 + 2 * i)); }

  /// Every header field of a canonical 16-bit PCM file whose sizes match the file.
  void expect_canonical(int channels, int samplerate) const {
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(tag(0), "RIFF");
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(tag(8), "WAVE");
    EXPECT_EQ(tag(12), "fmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1);  // PCM
    EXPECT_EQ(u16(22), channels);
    EXPECT_EQ(u32(24), static_cast<std::uint32_t>(samplerate));
    EXPECT_EQ(u32(28), static_cast<std::uint32_t>(samplerate * channels * 2));
    EXPECT_EQ(u16(32), channels * 2);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(tag(36), "data");
    EXPECT_EQ(u32(40), bytes.size() - 44);
  }
};

inline WavBytes read_wav(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
}

/// A fresh, empty folder for one test, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("vk-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vk::test
