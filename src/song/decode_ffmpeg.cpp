// The ffmpeg backend: the program decodes to raw little-endian 32-bit float on
// its standard output; ffprobe, when present, reports the stream's rate and
// channel count.

#include <bit>
#include <cstring>
#include <filesystem>

#include "base/error.hpp"
#include "base/text.hpp"
#include "song/decode_backends.hpp"

namespace vk::decode {

namespace {

// The first `limit` characters of `bytes` read as UTF-8, each undecodable byte
// replaced by U+FFFD.
std::string utf8_prefix(const std::string& bytes, std::size_t limit) {
  // The limit counts characters, not bytes: 400 characters can take up to 1600 bytes.
  std::string out;
  std::size_t chars = 0, i = 0;
  while (i < bytes.size() && chars < limit) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes. A continuation byte such as 0x82 matches no pattern and gets 0.
    const std::size_t len = b < 0x80           ? 1
                            : (b >> 5) == 0x6  ? 2
                            : (b >> 4) == 0xE  ? 3
                            : (b >> 3) == 0x1E ? 4
                                               : 0;
    // The length is checked before the loop reads ahead, so a sequence cut off at the end of the
    // text fails here. Lead bytes 0xC0 and 0xC1 could only encode ASCII in two bytes and are
    // refused.
    bool ok = len > 0 && i + len <= bytes.size() && !(len == 2 && b < 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte so that a valid character after a broken sequence survives: E2
      // 82 41 gives two replacement characters and then "A".
      i += 1;
    }
    ++chars;
  }
  return out;
}

std::string seconds_text(double s) {
  std::string t = std::to_string(s);
  // "900.000000" becomes "900." and then "900"; "0.500000" becomes "0.5". The decimal point stops
  // the erasing before it reaches the zeros of 900 itself.
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// ffprobe's (rate, channels) pieces, or nothing; every failure is ignored.
std::vector<std::string> probe(const std::string& path) {
  const std::optional<std::string> exe = find_executable("ffprobe");
  if (!exe) return {};
  try {
    // Asks for the first audio stream alone, as bare comma-separated values, for example
    // "44100,2".
    const ChildResult r =
        run_child(*exe,
                  {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "a:0", "-show_entries",
                   "stream=sample_rate,channels", "-of", "csv=p=0", local_file_argument(path)},
                  child_time_limits().probe_s, std::size_t{1} << 20);
    if (r.timed_out || r.overflow || r.exit_code != 0) return {};
    std::string text = trim(r.out, WHITE_SPACE);
    // Line ends become commas, so values on one line or spread over several are split the same
    // way.
    for (char& c : text)
      if (c == '\n') c = ',';
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
      // The clamp turns "no more commas" into the end of the text; `start` then passes the size
      // and the loop ends. Empty text yields no pieces.
      const std::size_t end = std::min(text.find(',', start), text.size());
      std::string piece = trim(text.substr(start, end - start), WHITE_SPACE);
      if (!piece.empty()) pieces.push_back(piece);
      start = end + 1;
    }
    return pieces;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string local_file_argument(const std::string& path) {
  // In a working directory /music, the name "-x.wav" becomes "file:/music/-x.wav".
  return "file:" + std::filesystem::absolute(path).lexically_normal().string();
}

// Decodes first and probes afterwards: the raw float stream has no header, so the rate and channel
// count must come from elsewhere.
DecodedFrames read_ffmpeg(const std::string& path, std::optional<double> samplerate) {
  const std::optional<std::string> exe = find_executable("ffmpeg");
  if (!exe) throw DecodeError("ffmpeg is not on PATH");
  // Only a local file: "file:" before the absolute path, and no other protocol
  // may be opened on the file's behalf (a playlist naming a URL, say).
  std::vector<std::string> args = {
      "-nostdin", "-v",      "error",    "-protocol_whitelist", "file", "-i", local_file_argument(path), "-f",
      "f32le",    "-acodec", "pcm_f32le"};
  if (samplerate) {
    args.push_back("-ar");
    args.push_back(std::to_string(static_cast<long long>(*samplerate)));
  }
  // Names standard output as the destination. It comes last because ffmpeg applies output options
  // to the output named after them.
  args.push_back("-");
  const double limit_s = child_time_limits().decode_s;
  ChildResult r;
  try {
    // The runner counts bytes, so the sample limit is multiplied by four: 2^29 samples are 2^31
    // bytes.
    r = run_child(*exe, args, limit_s, MAX_DECODED_SAMPLES * sizeof(float));
  } catch (const Error& e) {
    throw DecodeError("ffmpeg failed: " + std::string(e.what()));
  }
  // The time and size limits are tested before the exit code, because both also set it to -1 and
  // would otherwise be reported as a general ffmpeg failure.
  if (r.timed_out) throw DecodeError("ffmpeg failed: no result within " + seconds_text(limit_s) + " s");
  if (r.overflow)
    throw DecodeError("decoded audio would not fit in memory (more than " +
                      std::to_string(MAX_DECODED_SAMPLES) + " samples)");
  // A zero exit code with no output is a failure too.
  if (r.exit_code != 0 || r.out.empty()) {
    const std::string err = trim(utf8_prefix(r.err, 400), WHITE_SPACE);
    throw DecodeError("ffmpeg failed: " + (err.empty() ? std::string("no output") : err));
  }

  std::optional<double> rate = samplerate;
  int channels = 2;
  const std::vector<std::string> pieces = probe(path);
  if (pieces.size() >= 2) {
    try {
      // A requested rate wins over the probed one, because ffmpeg has already converted to it
      // while ffprobe describes the file. The channel count is taken from the probe in both cases.
      if (!samplerate) rate = std::stod(pieces[0]);
      channels = std::stoi(pieces[1]);
    } catch (const std::exception&) {
      // an unreadable probe answer is no answer
    }
  }
  // The negated comparison also refuses a rate that is not a number, besides zero and negative
  // ones.
  if (!rate || !(*rate > 0.0))
    throw DecodeError(
        "ffmpeg decoded the file but ffprobe could not report its sample rate; pass samplerate= explicitly");

  DecodedFrames out;
  // At least 1, since the count is a divisor in the trimming below and in `frames()`.
  out.channels = std::max(1, channels);
  out.samplerate = *rate;
  const std::size_t count = r.out.size() / sizeof(float);
  // With 2 channels, 7 decoded samples are cut to 6, that is 3 frames.
  out.samples.resize(count - count % static_cast<std::size_t>(out.channels));  // whole frames only
  std::memcpy(out.samples.data(), r.out.data(), out.samples.size() * sizeof(float));
  // The stream was requested as little-endian. On a little-endian machine this branch is dropped
  // at compile time and the copied bytes are used as they are.
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : out.samples) {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&f, &u, 4);
    }
  }
  return out;
}

}  // namespace vk::decode
