// Decoding without ffmpeg: the built-in WAV reader's conversions, the attempts
// list and its order, bad input of every kind, and decodes too large to hold.

#include "song/decode.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>

#include "base/error.hpp"
#include "decode_fixture.hpp"
#include "song/decode_backends.hpp"

namespace vk {
namespace {

using test::pcm_bytes;
using test::wav_bytes;

// Gives the DecodeError's message, or "(decoded)" when nothing is thrown, so a test comparing the
// text fails with a readable value. An exception of another type is not caught here and fails the
// test itself.
std::string decode_error(const std::string& path) {
  try {
    load_audio_stereo(path);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

class Decode : public test::ScratchDir {};

TEST_F(Decode, WaveReaderConvertsEachWidth) {
  struct Case {
    int bits;
    std::vector<long long> stored;
    std::vector<float> expected;
  };
  // Integers are divided by half their stored range. 8-bit samples are unsigned around 128, so 255
  // gives (255 - 128) / 128. The 24-bit values are raw bit patterns, since pcm_bytes keeps just
  // the low three bytes: 0xFFFFFF is -1. The 12-bit case scales by its 2-byte container, so 16
  // becomes 16 / 32768, not 16 / 2048.
  const Case cases[] = {
      {8, {0, 128, 255}, {-1.0f, 0.0f, 127.0f / 128.0f}},
      {16, {-32768, 32767, 0, -1}, {-1.0f, 32767.0f / 32768.0f, 0.0f, -1.0f / 32768.0f}},
      {24,
       {0xFFFFFF, 0x800000, 0x7FFFFF, 1},
       {-1.0f / 8388608.0f, -1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}},
      {32, {-2147483648LL, 1 << 30}, {-1.0f, 0.5f}},
      {12, {-32768, 16}, {-1.0f, 16.0f / 32768.0f}},  // 12 bits stored in 2 bytes
  };
  for (const Case& c : cases) {
    // Rounds up to whole bytes just as wav_bytes does (12 bits give 2), so the data matches the
    // block size in the header.
    const int width = (c.bits + 7) / 8;
    const std::string path =
        write("w" + std::to_string(c.bits) + ".wav", wav_bytes(1, c.bits, 8000, pcm_bytes(c.stored, width)));
    const DecodedFrames f = decode::read_wave(path);
    // Exact comparison works because each divisor is a power of two and each numerator fits a
    // float's 24-bit significand.
    EXPECT_EQ(f.samples, c.expected) << c.bits << " bit";
    EXPECT_EQ(f.samplerate, 8000.0);
    EXPECT_EQ(f.channels, 1);
  }
}

TEST_F(Decode, SixteenBitStereoAndItsMonoAverage) {
  // Six interleaved values make three left/right frames: (-32768, 32767), (16384, -16384) and (0,
  // 8192).
  const std::string path =
      write("s16.wav", wav_bytes(2, 16, 44100, pcm_bytes({-32768, 32767, 16384, -16384, 0, 8192}, 2)));
  const DecodedFrames f = decode::read_wave(path);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.frames(), 3u);
  EXPECT_EQ(f.samples[0], -1.0f);
  EXPECT_NEAR(f.samples[1], 0.999969, 1e-6);
  const DecodedAudio mono = load_audio(path);
  ASSERT_EQ(mono.samples.size(), 3u);
  // Each mono sample is the mean of its pair: the second frame cancels to 0, and the third is (0 +
  // 8192 / 32768) / 2 = 0.125.
  EXPECT_EQ(mono.samples[0], (-1.0f + 32767.0f / 32768.0f) / 2.0f);
  EXPECT_EQ(mono.samples[1], 0.0f);
  EXPECT_EQ(mono.samples[2], 0.125f);
}

TEST_F(Decode, UnsupportedWidthFailsEveryBackendInOrder) {
  // 40 bits take 5 bytes, so 50 bytes are ten whole frames and the width is the only thing to
  // refuse.
  const std::string path = write("wide.wav", wav_bytes(1, 40, 8000, std::string(50, '\x10')));
  try {
    decode::read_wave(path);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "unsupported WAV sample width 40 bit");
  }
  // The folder is never created, so a PATH search finds no ffmpeg, even on a machine that has it.
  // The guard restores PATH when the test ends.
  test::EnvGuard no_programs((dir / "empty-bin").string());
  const std::string m = decode_error(path);
  const std::string sndfile = "could not decode wide.wav. Tried:\n  - libsndfile: DecodeError: ";
  // rfind from position 0 can match only at the start, which makes this a prefix check. The reason
  // libsndfile gives after the prefix is left open.
  EXPECT_EQ(m.rfind(sndfile, 0), 0u) << m;
  const std::size_t ffmpeg = m.find("\n  - ffmpeg: DecodeError: ffmpeg is not on PATH\n");
  // The closing blank line pins this entry as the last of the list; the install hints are then
  // searched for from here on.
  const std::size_t wave = m.find("\n  - wave: DecodeError: unsupported WAV sample width 40 bit\n\n");
  ASSERT_NE(ffmpeg, std::string::npos) << m;
  ASSERT_NE(wave, std::string::npos) << m;
  EXPECT_LT(sndfile.size(), ffmpeg);
  EXPECT_LT(ffmpeg, wave);
  EXPECT_NE(m.find("install ffmpeg and put it on PATH", wave), std::string::npos);
  EXPECT_NE(m.find("libsndfile reader", wave), std::string::npos);
}

TEST_F(Decode, BadInputIsADecodeErrorWithTheReason) {
  test::EnvGuard no_programs((dir / "empty-bin").string());
  const std::string good_pcm = pcm_bytes({1, 2, 3, 4}, 2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // a part of the message
  };
  // The truncated file keeps 20 bytes: RIFF id, size, WAVE, the "fmt " id and its length. It
  // therefore ends just before the 16 bytes that the chunk promises.
  const Case cases[] = {
      {"empty.wav", "", "wave: DecodeError: file is too short for a WAV header"},
      {"truncated.wav", wav_bytes(1, 16, 8000, good_pcm).substr(0, 20),
       "wave: DecodeError: WAV fmt chunk is truncated"},
      {"notes.txt", "this is not audio at all", "wave: DecodeError: file does not start with RIFF id"},
      {"zero-channels.wav", wav_bytes(0, 16, 8000, good_pcm), "wave: DecodeError: WAV header has 0 channels"},
      {"zero-rate.wav", wav_bytes(1, 16, 0, good_pcm),
       "wave: DecodeError: WAV header has a sample rate of 0"},
      {"float.wav", wav_bytes(1, 32, 8000, std::string(8, '\0'), std::nullopt, 3),
       ""},  // floating point: libsndfile reads it, the built-in reader would not
  };
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.bytes);
    // An empty expectation marks the one file that must decode, so the message checks are skipped
    // for it.
    if (c.expected.empty()) {
      EXPECT_EQ(load_audio_stereo(path).backend, "libsndfile");
      EXPECT_THROW(decode::read_wave(path), DecodeError);
      continue;
    }
    const std::string m = decode_error(path);
    EXPECT_EQ(m.rfind("could not decode " + c.name + ". Tried:\n  - libsndfile: DecodeError: ", 0), 0u) << m;
    EXPECT_NE(m.find(c.expected), std::string::npos) << c.name << ": " << m;
  }
  // A directory is reported like an absent file. This message carries the full path, whereas the
  // list of attempts names just the file.
  for (const std::string& missing : {(dir / "absent.wav").string(), dir.string()})
    EXPECT_EQ(decode_error(missing), "no such file: " + missing);
  // Unreadable: root reads it anyway, so only an ordinary user sees the refusal.
  const std::string locked = write("locked.wav", wav_bytes(1, 16, 8000, good_pcm));
  // TearDown can still delete this file, because removal needs write permission on the folder, not
  // on the file.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (::geteuid() != 0) {
    const std::string m = decode_error(locked);
    EXPECT_NE(m.find("wave: DecodeError: cannot open"), std::string::npos) << m;
  }
}

TEST_F(Decode, ALyingHeaderReadsOnlyWhatTheFileHolds) {
  // The header claims 2,000,000,000 data bytes but 14 follow. At 4 bytes a frame that is three
  // frames, and the odd last sample is dropped.
  const std::string path =
      write("liar.wav", wav_bytes(2, 16, 8000, pcm_bytes({1, 2, 3, 4, 5, 6, 7}, 2), 2000000000u));
  const DecodedFrames f = decode::read_wave(path);
  EXPECT_EQ(f.frames(), 3u);  // 7 samples: three whole stereo frames
  EXPECT_EQ(f.samples.size(), 6u);
  EXPECT_EQ(load_audio_stereo(path).frames(), 3u);
}

// A FLAC whose stream header claims 2^36 - 1 frames (about 16 days at 48 kHz):
// refused from the header, before any storage for it is taken.
TEST_F(Decode, AClaimTooLargeForMemoryIsRefusedFirst) {
  const std::string path = (dir / "huge.flac").string();
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::vector<short> frames(2 * 4800, 1000);
  sf_writef_short(f, frames.data(), 4800);
  // The file must be closed before it is patched, since the encoder fills in the stream header
  // when it finishes.
  sf_close(f);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  // "fLaC", a 4-byte block header, then STREAMINFO: the 36-bit total sample
  // count starts in the low nibble of byte 13 of the block.
  char b = 0;
  io.seekg(8 + 13);
  io.get(b);
  // Reading moved the position on by one, and a file stream shares one position between reads and
  // writes, so it has to go back to overwrite the same byte.
  io.seekp(8 + 13);
  // OR keeps the high nibble, which belongs to the bits-per-sample field, and sets the count's top
  // 4 bits. The four 0xFF bytes set the other 32. As stereo floats, that many frames would need
  // about 512 GiB.
  io.put(static_cast<char>(b | 0x0F));
  io.write("\xFF\xFF\xFF\xFF", 4);
  io.close();
  try {
    decode::read_libsndfile(path);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("decoded audio would not fit in memory (", 0), 0u) << e.what();
  }
}

TEST_F(Decode, LengthsAfterResamplingToTheTarget) {
  // One sample more than a second, so the resampled length is not whole: 44101 * 48000 / 44100 is
  // about 48001.09, and the integer division below expects 48001.
  std::vector<long long> v(44101);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<long long>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
  const std::string path = write("cd.wav", wav_bytes(1, 16, 44100, pcm_bytes(v, 2)));
  const DecodedAudio up = load_audio(path, 48000.0);
  EXPECT_EQ(up.samplerate, 48000.0);
  EXPECT_EQ(up.samples.size(), 44101u * 48000u / 44100u);
  const std::string at48 = write("dat.wav", wav_bytes(1, 16, 48000, pcm_bytes(v, 2)));
  // A 0.3 Hz change would alter the length by only about a quarter of a sample, so it is the
  // reported rate that shows the audio was left alone.
  const DecodedAudio kept = load_audio(at48, std::nullopt, 48000.3);
  EXPECT_EQ(kept.samplerate, 48000.0);  // within 0.5 Hz: not resampled
  EXPECT_EQ(kept.samples.size(), v.size());
}

TEST(DecodeCapabilities, ListsTheThreeBackendsInOrder) {
  const Json caps = capabilities(true);
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, which is not alphabetical here, so this also needs the
  // Json object to keep insertion order.
  for (const auto& [k, v] : caps.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"libsndfile", "ffmpeg", "wave"}));
  const std::string sndfile = caps["libsndfile"];
  EXPECT_EQ(sndfile.rfind("libsndfile-1.", 0), 0u) << sndfile;
  for (const char* name : {"WAV", "FLAC", "OGG", "AIFF", "MP3"})
    EXPECT_NE(sndfile.find(name), std::string::npos) << name;
  // Matching from the bracket shows that AIFF and AU open the format list, as sorting requires.
  EXPECT_NE(sndfile.find("(AIFF, AU, "), std::string::npos) << "sorted: " << sndfile;
  EXPECT_EQ(capabilities(), caps);  // the cached copy
}

}  // namespace
}  // namespace vk
