// Decoding through ffmpeg: the real program on files libsndfile cannot read
// (M4A, made here from a WAV we synthesise), the local-file-only argument, the
// refused working-directory copy, a missing ffprobe, failures and a stuck
// child. Stand-in programs are small shell scripts on a PATH of our own.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/error.hpp"
#include "decode_fixture.hpp"
#include "song/decode.hpp"
#include "song/decode_backends.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

using test::EnvGuard;

class DecodeFfmpeg : public test::ScratchDir {
 protected:
  std::optional<std::string> ffmpeg = find_executable("ffmpeg");
  std::string m4a;  // 1 s of stereo 44.1 kHz: a 440 Hz left and a 660 Hz right

  void SetUp() override {
    ScratchDir::SetUp();
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    std::string pcm;
    for (int i = 0; i < 44100; ++i)
      for (double hz : {440.0, 660.0}) {
        const auto v = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * i / 44100.0));
        pcm += test::pcm_bytes({v}, 2);
      }
    const std::string wav = write("source.wav", test::wav_bytes(2, 16, 44100, pcm));
    m4a = (dir / "song.m4a").string();
    const decode::ChildResult r =
        decode::run_child(*ffmpeg, {"-nostdin", "-v", "error", "-i", wav, "-c:a", "aac", m4a}, 60.0, 1 << 20);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    child_time_limits() = ChildTimeLimits{};
  }
  void TearDown() override {
    child_time_limits() = ChildTimeLimits{};
    capabilities(true);
    ScratchDir::TearDown();
  }
  std::string failure(const std::string& path, std::optional<double> rate = std::nullopt) {
    try {
      load_audio_stereo(path, rate);
    } catch (const DecodeError& e) {
      return e.what();
    }
    return "(decoded)";
  }
};

TEST_F(DecodeFfmpeg, DecodesWhatLibsndfileCannot) {
  EXPECT_THROW(decode::read_libsndfile(m4a), DecodeError);
  const DecodedFrames f = load_audio_stereo(m4a);
  EXPECT_EQ(f.backend, "ffmpeg");
  EXPECT_EQ(f.samplerate, 44100.0);
  EXPECT_EQ(f.channels, 2);
  EXPECT_NEAR(static_cast<double>(f.frames()), 44100.0, 2048.0);  // the codec's padding aside
  const DecodedFrames at48 = load_audio_stereo(m4a, 48000.0);
  EXPECT_EQ(at48.samplerate, 48000.0);
  EXPECT_NEAR(static_cast<double>(at48.frames()), 48000.0, 2400.0);
  const DecodedAudio mono = load_audio(m4a, std::nullopt, 48000.0);
  EXPECT_EQ(mono.backend, "ffmpeg");
  EXPECT_EQ(mono.samples.size(), f.frames() * 48000 / 44100);
  EXPECT_EQ(capabilities(true)["ffmpeg"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
}

// A name that looks like an option or a protocol is still the local file.
TEST_F(DecodeFfmpeg, ThePathIsOnlyEverALocalFile) {
  const DecodedFrames plain = load_audio_stereo(m4a);
  for (const char* name : {"-version.m4a", "concat:song.m4a|song.m4a", "http:example.m4a", "pipe:0"}) {
    const std::filesystem::path odd = dir / "odd" / name;
    std::filesystem::create_directories(odd.parent_path());
    std::filesystem::copy_file(m4a, odd);
    {
      EnvGuard here(std::getenv("PATH"), odd.parent_path());
      const DecodedFrames f = load_audio_stereo(name);  // relative: as typed
      EXPECT_EQ(f.backend, "ffmpeg") << name;
      EXPECT_EQ(f.samples, plain.samples) << name;
    }
    std::filesystem::remove(odd);
  }
  // The exact arguments, as a stand-in records them.
  const std::string log = (dir / "args.txt").string();
  script("bin/ffmpeg", "printf '%s\\n' \"$@\" > " + log + "\nexit 3");
  EnvGuard path((dir / "bin").string());
  EXPECT_NE(failure(m4a, 22050.0).find("\n  - ffmpeg: DecodeError: ffmpeg failed: no output\n"),
            std::string::npos);
  std::ifstream in(log);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"-nostdin", "-v", "error", "-protocol_whitelist", "file", "-i",
                                            "file:" + m4a, "-f", "f32le", "-acodec", "pcm_f32le", "-ar",
                                            "22050", "-"}));
}

TEST_F(DecodeFfmpeg, TheWorkingDirectoryCopyIsNeverRun) {
  const std::string marker = (dir / "ran").string();
  script("cwd/ffmpeg", "touch " + marker);
  {
    // The stray copy comes first; the real one sits in a later directory.
    EnvGuard env((dir / "cwd").string() + ":" + std::filesystem::path(*ffmpeg).parent_path().string(),
                 dir / "cwd");
    EXPECT_EQ(find_executable("ffmpeg"), std::nullopt);
    EXPECT_EQ(capabilities(true)["ffmpeg"], "not on PATH");
    EXPECT_NE(failure(m4a).find("\n  - ffmpeg: DecodeError: ffmpeg is not on PATH\n"), std::string::npos);
  }
  {
    EnvGuard env(":/usr/bin:/bin", dir / "cwd");  // an empty entry is the working directory too
    EXPECT_EQ(find_executable("ffmpeg"), std::nullopt);
  }
  {
    // A link in the working directory to the real program is refused too.
    std::filesystem::create_directories(dir / "linked");
    std::filesystem::create_symlink(*ffmpeg, dir / "linked" / "ffmpeg");
    EnvGuard env((dir / "linked").string() + ":/usr/bin", dir / "linked");
    EXPECT_EQ(find_executable("ffmpeg"), std::nullopt);
  }
  EXPECT_EQ(find_executable("ffmpeg"), ffmpeg);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(capabilities(true)["ffmpeg"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
}

TEST_F(DecodeFfmpeg, WithoutFfprobeARateMustBeRequested) {
  std::filesystem::create_directories(dir / "only");
  std::filesystem::create_symlink(*ffmpeg, dir / "only" / "ffmpeg");
  EnvGuard env((dir / "only").string());
  EXPECT_NE(
      failure(m4a).find("\n  - ffmpeg: DecodeError: ffmpeg decoded the file but ffprobe could not report "
                        "its sample rate; pass samplerate= explicitly\n"),
      std::string::npos);
  const DecodedFrames f = load_audio_stereo(m4a, 44100.0);
  EXPECT_EQ(f.backend, "ffmpeg");
  EXPECT_EQ(f.channels, 2);  // assumed without a probe
  EXPECT_EQ(f.samplerate, 44100.0);
}

TEST_F(DecodeFfmpeg, FailuresAndAStuckChildAreThatBackendsAttempt) {
  struct Case {
    std::string body;
    std::string attempt;
  };
  const Case cases[] = {
      {"echo 'Invalid data found when processing input' >&2\nexit 1",
       "ffmpeg: DecodeError: ffmpeg failed: Invalid data found when processing input"},
      {"printf '\\377bad bytes\\n' >&2\nexit 1",
       "ffmpeg: DecodeError: ffmpeg failed: \xEF\xBF\xBD"
       "bad bytes"},
      {"exit 0", "ffmpeg: DecodeError: ffmpeg failed: no output"},
      {"exec /bin/sleep 600", "ffmpeg: DecodeError: ffmpeg failed: no result within 0.3 s"},
      {"/bin/sleep 5 &\nexit 0",
       "ffmpeg: DecodeError: ffmpeg failed: no result within 0.3 s"},  // output held open
  };
  child_time_limits().decode_s = 0.3;
  for (const Case& c : cases) {
    script("bin/ffmpeg", c.body);
    EnvGuard env((dir / "bin").string());
    const std::string m = failure(m4a);
    EXPECT_NE(m.find("\n  - " + c.attempt + "\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\n  - wave: "), std::string::npos) << m;
  }
  child_time_limits().version_s = 0.3;
  script("bin/ffmpeg", "exec /bin/sleep 600");
  EnvGuard env((dir / "bin").string());
  EXPECT_EQ(capabilities(true)["ffmpeg"],
            "found at " + (dir / "bin" / "ffmpeg").string() + " but would not run (no answer within 0.3 s)");
}

// The runner itself: output past the cap ends the child; so does the time
// limit; a program that cannot start is a RuntimeError.
TEST(ChildProcess, OutputCapTimeLimitAndAMissingProgram) {
  const decode::ChildResult flood = decode::run_child("/usr/bin/yes", {}, 60.0, 1 << 16);
  EXPECT_TRUE(flood.overflow);
  EXPECT_FALSE(flood.timed_out);
  EXPECT_GT(flood.out.size(), std::size_t{1} << 16);
  const decode::ChildResult slow = decode::run_child("/bin/sleep", {"600"}, 0.2, 1 << 16);
  EXPECT_TRUE(slow.timed_out);
  const decode::ChildResult ok =
      decode::run_child("/bin/sh", {"-c", "printf out; printf err >&2; exit 4"}, 60.0, 64);
  EXPECT_EQ(ok.exit_code, 4);
  EXPECT_EQ(ok.out, "out");
  EXPECT_EQ(ok.err, "err");
  EXPECT_THROW(decode::run_child("/nonexistent/program", {}, 1.0, 64), RuntimeError);
}

#ifdef VK_ANALYSE_TOOL
// The analysis tool reads through the whole decoder chain: an M4A song.
TEST_F(DecodeFfmpeg, TheAnalyseToolReadsAnM4a) {
  std::string pcm;
  for (float v : test::a_minor_loop()) pcm += test::pcm_bytes({static_cast<long long>(v * 12000.0f)}, 2);
  const std::string wav = write("aminor.wav", test::wav_bytes(1, 16, 48000, pcm));
  const std::string song = (dir / "aminor.m4a").string();
  ASSERT_EQ(
      decode::run_child(*ffmpeg, {"-nostdin", "-v", "error", "-i", wav, "-c:a", "aac", song}, 60.0, 1 << 20)
          .exit_code,
      0);
  const decode::ChildResult r = decode::run_child(VK_ANALYSE_TOOL, {song}, 120.0, 1 << 20);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json line = parse_json(r.out);
  EXPECT_EQ(line["key"], "A") << r.out;
  EXPECT_EQ(line["mode"], "minor") << r.out;
}
#endif

}  // namespace
}  // namespace vk
