// The built-in WAV reader: RIFF chunks, a PCM "fmt " chunk and the "data"
// chunk, integer samples of 1 to 4 bytes. A header that claims more data than
// the file holds is read as far as the file goes: storage is sized by what is
// really there, never by what the header says.

#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/error.hpp"
#include "song/decode_backends.hpp"

namespace vk::decode {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Built byte by byte, so the result depends on neither the host's byte order nor the pointer's
// alignment. Each byte is widened to unsigned first, because shifting a top byte of 0x80 or more
// by 24 would overflow an int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Format {
  int channels = 0;
  int width = 0;  // bytes per sample
  std::uint32_t samplerate = 0;
};

// Reads the fields at their fixed offsets and rejects zero channels, rate or width. read_wave
// relies on that when it divides by the frame size.
Format parse_fmt(const std::vector<unsigned char>& c) {
  if (c.size() < 16) throw DecodeError("WAV fmt chunk is too short");
  std::uint16_t tag = le16(c.data());
  if (tag == kFormatExtensible && c.size() >= 26) tag = le16(c.data() + 24);  // the sub-format's tag
  if (tag != kFormatPcm) throw DecodeError("unknown WAV format: " + std::to_string(tag));
  Format f;
  f.channels = le16(c.data() + 2);
  f.samplerate = le32(c.data() + 4);
  // Rounds bits up to whole bytes: 12 bits give (12 + 7) / 8 = 2, and 24 bits give 3.
  f.width = (le16(c.data() + 14) + 7) / 8;
  if (f.channels == 0) throw DecodeError("WAV header has 0 channels");
  if (f.samplerate == 0) throw DecodeError("WAV header has a sample rate of 0");
  if (f.width == 0) throw DecodeError("WAV header has a sample width of 0");
  return f;
}

// One-byte samples are unsigned around 128, wider ones are signed, and each is divided by half its
// range. So byte 0 gives -1.0, 128 gives 0.0 and 255 gives 127 / 128.
float sample(const unsigned char* p, int width) {
  switch (width) {
    case 1:
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 2:
      return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    case 3: {
      std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16);
      // For example 0xFFFFFF is 16777215, and taking away 16777216 leaves -1.
      if (v & 0x800000) v -= 0x1000000;  // sign from bit 23
      return static_cast<float>(v) / 8388608.0f;
    }
    // Reads four bytes, so it depends on read_wave having refused widths above 4 and parse_fmt
    // having refused 0.
    default:
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
  }
}

}  // namespace

DecodedFrames read_wave(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DecodeError("cannot open " + path);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12)) throw DecodeError("file is too short for a WAV header");
  if (std::memcmp(riff, "RIFF", 4) != 0) throw DecodeError("file does not start with RIFF id");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) throw DecodeError("not a WAVE file");
  std::optional<Format> fmt;
  // Walks the chunks in file order and leaves only by a throw or by the return after the first
  // data chunk.
  for (;;) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8)) throw DecodeError("WAV file has no data chunk");
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // Bounds the allocation below before the size field is used for it.
      if (size > 4096) throw DecodeError("WAV fmt chunk is too long");
      std::vector<unsigned char> body(size);
      if (!in.read(reinterpret_cast<char*>(body.data()), size))
        throw DecodeError("WAV fmt chunk is truncated");
      fmt = parse_fmt(body);
      // Chunks start at even offsets, so an odd size is followed by one padding byte that the size
      // does not count.
      if (size % 2) in.ignore(1);
      continue;
    }
    if (std::memcmp(head, "data", 4) != 0) {
      // Widened before the padding byte is added, since a size of 0xFFFFFFFF plus 1 would wrap to
      // 0 in 32 bits.
      in.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
      continue;
    }
    // Without the format there is no frame size to cut the data by, so the fmt chunk has to come
    // first.
    if (!fmt) throw DecodeError("WAV data chunk before the fmt chunk");
    if (fmt->width > 4)
      throw DecodeError("unsupported WAV sample width " + std::to_string(fmt->width * 8) + " bit");
    // Only what the file really holds, whatever the header claims.
    const std::streamoff here = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff left = in.tellg() - here;
    in.seekg(here);
    const std::size_t frame_bytes =
        static_cast<std::size_t>(fmt->width) * static_cast<std::size_t>(fmt->channels);
    // Rounds down to whole frames. With 4-byte frames, a header claiming 1000 bytes and 403 bytes
    // left in the file, this gives 403 / 4 = 100 frames, and the last 3 bytes are dropped.
    const std::size_t frames =
        std::min<std::size_t>(size, static_cast<std::size_t>(std::max<std::streamoff>(0, left))) /
        frame_bytes;
    // Checked before either buffer is allocated.
    check_fits(static_cast<double>(frames) * fmt->channels);
    std::vector<unsigned char> bytes(frames * frame_bytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    DecodedFrames out;
    out.channels = fmt->channels;
    out.samplerate = fmt->samplerate;
    out.samples.resize(frames * static_cast<std::size_t>(fmt->channels));
    for (std::size_t i = 0; i < out.samples.size(); ++i)
      out.samples[i] = sample(bytes.data() + i * static_cast<std::size_t>(fmt->width), fmt->width);
    return out;
  }
}

}  // namespace vk::decode
