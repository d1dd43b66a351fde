#pragma once
// The take file: a canonical 16-bit PCM RIFF/WAVE file, the 44-byte header
// followed by interleaved signed 16-bit little-endian samples. The RIFF and
// data sizes are written when the file is closed.
//
// Writes go straight to the file (no hidden buffering), so after a failed write
// the writer knows exactly how many whole frames landed, and `close` still
// writes sizes that match them. Failures are std::filesystem::filesystem_error
// carrying the operating system's error code.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace vk {

inline constexpr int WAV16_HEADER_BYTES = 44;

/// Round x * 32767 to the nearest whole number (halves to even) in 64-bit
/// float, then limit to -32768..32767 (clipped, never wrapped). NaN gives 0.
std::int16_t float_to_int16(float x) noexcept;
/// The conversion above over `n` samples.
void float_to_int16(const float* in, std::size_t n, std::int16_t* out) noexcept;
/// The conversion above over a whole vector.
std::vector<std::int16_t> float_to_int16(const std::vector<float>& samples);

/// The 44 header bytes for `data_bytes` bytes of 16-bit PCM.
std::vector<std::uint8_t> wav16_header(int channels, int samplerate, std::uint32_t data_bytes);

class Wav16Writer {
 public:
  Wav16Writer() = default;
  ~Wav16Writer();
  Wav16Writer(const Wav16Writer&) = delete;
  Wav16Writer& operator=(const Wav16Writer&) = delete;

  /// Creates (or replaces) the file and writes a header with zero sizes.
  void open(const std::filesystem::path& path, int channels, int samplerate);
  bool is_open() const { return file_ != nullptr; }
  /// Appends `frames` interleaved frames. On failure the frames that landed
  /// whole are kept and counted, and the error is thrown.
  void append(const std::int16_t* interleaved, std::int64_t frames);
  /// Writes the sizes of the frames that landed and closes the file; any
  /// partial frame left by a failed write is cut off. Closing a closed writer
  /// does nothing.
  void close();
  std::int64_t frames() const { return frames_; }
  int channels() const { return channels_; }

  /// A valid WAV file with no frames.
  static void write_empty(const std::filesystem::path& path, int channels, int samplerate);

 private:
  [[noreturn]] void fail(const char* what, int err) const;

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  int channels_ = 1;
  int samplerate_ = 48000;
  std::int64_t frames_ = 0;
  std::uint64_t bytes_landed_ = 0;  // data bytes on disk, possibly ending in a partial frame
  std::vector<std::uint8_t> staging_;
};

}  // namespace vk
