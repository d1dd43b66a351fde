/*
 * Converts float samples to 16-bit integers and streams them into a PCM WAV file. `open` writes a
 * header that claims no data, `append` adds interleaved frames and counts the bytes that really
 * landed, and `close` goes back to write the final sizes. After a short write the count still
 * covers the whole frames on disk, so `close` can cut off a partial one and leave a readable file.
 * Failures are thrown as filesystem errors carrying the path; the destructor closes too but
 * swallows them.
 */
#include "engine/wav16.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace vk {

namespace fs = std::filesystem;

namespace {

// Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767; -32768 is reached only by input
// below -1.0.
constexpr double INT16_SCALE = 32767.0;
// The data size must fit the header's 32-bit fields with the RIFF chunk's 36.
constexpr std::uint64_t MAX_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36u;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Shifting puts the low byte first, as WAV requires, whatever the machine's byte order.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::FILE* open_for_writing(const fs::path& path) {
#if defined(_WIN32)
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

// The C library may fail without setting errno. Callers zero it beforehand, so a stale code is
// never reported.
int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

std::int16_t float_to_int16(float x) noexcept {
  const double v = static_cast<double>(x) * INT16_SCALE;
  // NaN has to leave here: it would pass both range checks below, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  // Nearest whole number, halves to the even neighbour, whatever the FPU mode.
  double r = std::floor(v);
  const double diff = v - r;
  // 2.5 has floor 2, which is even, and stays 2; 3.5 has floor 3 and goes up to 4; -2.5 has floor
  // -3 and goes up to -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  if (r <= -32768.0) return -32768;
  if (r >= 32767.0) return 32767;
  return static_cast<std::int16_t>(r);
}

void float_to_int16(const float* in, std::size_t n, std::int16_t* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = float_to_int16(in[i]);
}

std::vector<std::int16_t> float_to_int16(const std::vector<float>& samples) {
  std::vector<std::int16_t> out(samples.size());
  float_to_int16(samples.data(), samples.size(), out.data());
  return out;
}

std::vector<std::uint8_t> wav16_header(int channels, int samplerate, std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h;
  h.reserve(WAV16_HEADER_BYTES);
  const auto ch = static_cast<std::uint16_t>(channels);
  const auto rate = static_cast<std::uint32_t>(samplerate);
  put_tag(h, "RIFF");
  // 36 is what follows this field in the header: 44 bytes less the tag and the size itself.
  put_u32(h, 36u + data_bytes);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, 16);                                   // fmt chunk size
  put_u16(h, 1);                                    // PCM
  put_u16(h, ch);                                   // channels
  put_u32(h, rate);                                 // frames per second
  put_u32(h, rate * ch * 2u);                       // bytes per second
  put_u16(h, static_cast<std::uint16_t>(ch * 2u));  // bytes per frame
  put_u16(h, 16);                                   // bits per sample
  put_tag(h, "data");
  put_u32(h, data_bytes);
  return h;
}

Wav16Writer::~Wav16Writer() {
  try {
    close();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor cannot report; callers close first
  }
}

void Wav16Writer::fail(const char* what, int err) const {
  throw fs::filesystem_error(what, path_, std::error_code(err, std::generic_category()));
}

void Wav16Writer::open(const fs::path& path, int channels, int samplerate) {
  // Finishes any file still open; if that throws, the new path has not been touched.
  close();
  path_ = path;
  channels_ = channels;
  samplerate_ = samplerate;
  frames_ = 0;
  bytes_landed_ = 0;
  errno = 0;
  std::FILE* f = open_for_writing(path);
  if (!f) fail("cannot open take file", errno_or(EIO));
  // Unbuffered: every write reaches the file at once, so a failed write says
  // exactly how much of it landed.
  std::setvbuf(f, nullptr, _IONBF, 0);
  file_ = f;
  const auto header = wav16_header(channels_, samplerate_, 0);
  errno = 0;
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
    const int err = errno_or(EIO);
    // Clearing `file_` keeps a later `close` or the destructor from closing the handle twice.
    std::fclose(std::exchange(file_, nullptr));
    fail("cannot write take file", err);
  }
}

void Wav16Writer::append(const std::int16_t* interleaved, std::int64_t frames) {
  if (!file_ || frames <= 0) return;
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(channels_) * 2u;
  const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * frame_bytes;
  // Checked before anything is written, so the frames already in the file can still be finished by
  // `close`.
  if (bytes_landed_ + bytes > MAX_DATA_BYTES) fail("take file reached the WAV size limit", EFBIG);
  staging_.resize(bytes);
  const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto u = static_cast<std::uint16_t>(interleaved[i]);
    staging_[2 * i] = static_cast<std::uint8_t>(u);
    staging_[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  errno = 0;
  const std::size_t landed = std::fwrite(staging_.data(), 1, staging_.size(), file_);
  bytes_landed_ += landed;
  // Only whole frames count: if 10 bytes of a stereo file landed, that is 2 frames and 2 stray
  // bytes.
  frames_ = static_cast<std::int64_t>(bytes_landed_ / frame_bytes);
  if (landed != staging_.size()) fail("cannot write take file", errno_or(EIO));
}

void Wav16Writer::close() {
  if (!file_) return;
  // Given up first, so a second `close` does nothing even if this one throws.
  std::FILE* f = std::exchange(file_, nullptr);
  const std::uint64_t data = static_cast<std::uint64_t>(frames_) * channels_ * 2u;
  const auto header = wav16_header(channels_, samplerate_, static_cast<std::uint32_t>(data));
  int err = 0;
  errno = 0;
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), f) != header.size())
    err = errno_or(EIO);
  errno = 0;
  // The handle is closed even after a failed header write, and the first error is the one kept.
  if (std::fclose(f) != 0 && err == 0) err = errno_or(EIO);
  if (err == 0 && bytes_landed_ != data) {
    // A write that failed part-way left a partial frame after the last whole one.
    std::error_code ec;
    // Runs after the handle is closed. In the 10-byte stereo case `data` is 8, so the file is cut
    // to the header plus 8 bytes.
    fs::resize_file(path_, WAV16_HEADER_BYTES + data, ec);
    if (ec) err = ec.value();
  }
  if (err != 0) fail("cannot finish take file", err);
}

void Wav16Writer::write_empty(const fs::path& path, int channels, int samplerate) {
  Wav16Writer w;
  w.open(path, channels, samplerate);
  // Closed explicitly so that a failure is thrown, not swallowed by the destructor.
  w.close();
}

}  // namespace vk
