// The render tool as a user runs it: a real process, real WAV files.

#include "app/render.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "wav_fixture.hpp"

namespace fs = std::filesystem;
using vk::Json;

namespace {

using vk::test::ToolRun;
ToolRun run_tool(const std::string& args) { return vk::test::run_render_tool(args); }

// A file that cannot be opened reads as an empty string, so callers that compare two files should
// check a size as well.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RenderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("vk-render-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A voice-like tone: 8 harmonics of 220 Hz with a slow swell.
  fs::path write_voice(const std::string& name, int rate, int channels, int frames) {
    fs::path p = dir_ / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::vector<float> data(static_cast<size_t>(frames) * channels);
    for (int k = 0; k < frames; ++k) {
      double v = 0;
      // Harmonic h has weight 1/h. The eight weights add up to about 2.72, so after the factor
      // 0.08 below the signal stays under 0.22 and cannot clip in 16 bits.
      for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 220.0 * h * k / rate) / h;
      v *= 0.08 * (0.5 + 0.5 * std::sin(2 * M_PI * 1.5 * k / rate));
      // Samples are interleaved and every channel gets the same value: frame 3 of a stereo file
      // fills places 6 and 7.
      for (int c = 0; c < channels; ++c) data[static_cast<size_t>(k) * channels + c] = static_cast<float>(v);
    }
    // libsndfile converts the floats to 16 bits here. Closing completes the header, so it has to
    // happen before the tool opens the file.
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return p;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(RenderTool, RendersAndSummarises) {
  fs::path in = write_voice("in.wav", 48000, 1, 48000 + 50);  // a partial last block
  fs::path out = dir_ / "out.wav";
  ToolRun r = run_tool(in.string() + " " + out.string());
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out);
  std::vector<std::string> keys;
  // The keys are gathered in the order they are printed, so the comparison below fixes their order
  // as well as their names.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"frames", "seconds", "peak", "rms", "latency", "pending"}));
  // The count is the input's length, not one rounded up to whole blocks.
  EXPECT_EQ(j["frames"], 48050);
  EXPECT_GT(j["peak"].get<double>(), 0.01);
  EXPECT_LE(j["peak"].get<double>(), 0.8912510);
  EXPECT_TRUE(j["latency"].contains("aligned"));
  SF_INFO info{};
  SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  // A mono input still gives a stereo output.
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.frames, 48050);
  // The mask leaves the sample encoding and drops the bits that name the container.
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  sf_close(f);
}

TEST_F(RenderTool, TwoRendersAreByteIdentical) {
  fs::path in = write_voice("in.wav", 48000, 2, 24000);
  ToolRun a = run_tool("--preset ktv --set reverb.wet=0.3 " + in.string() + " " + (dir_ / "a.wav").string());
  ToolRun b = run_tool("--preset ktv --set reverb.wet=0.3 " + in.string() + " " + (dir_ / "b.wav").string());
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  // The two runs differ in their output path alone, so equal summaries mean that neither the path
  // nor any timing is printed.
  EXPECT_EQ(a.out, b.out);
  std::string x = read_bytes(dir_ / "a.wav"), y = read_bytes(dir_ / "b.wav");
  // 24000 frames of two 4-byte samples are 192000 bytes, and the header comes on top. Without this
  // bound, two missing files would compare as equal.
  EXPECT_GT(x.size(), 24000u * 8);
  EXPECT_TRUE(x == y) << "renders differ";
}

TEST_F(RenderTool, SetsApplyInOrderAndBypassedRackPassesTheVoice) {
  fs::path in = write_voice("in.wav", 48000, 1, 4800);
  // One bypass per unit: a single unit left engaged could change samples and break the exact
  // comparison below.
  std::string sets;
  for (const char* u : {"gate", "eq3", "autotune", "compressor", "deesser", "saturation", "doubler", "chorus",
                        "flanger", "widener", "echo", "reverb"})
    sets += std::string(" --set ") + u + ".bypass=true";
  // The gain is given once as a whole number and once as a real number, and both forms must be
  // accepted. It has to be 1 for the voice to pass unchanged.
  ToolRun r =
      run_tool(sets + " --set engine.mic1_gain=1 --set engine.mic1_gain=1.0 --set engine.input_mode=stereo " +
               in.string() + " " + (dir_ / "o.wav").string());
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO ii{}, oi{};
  SNDFILE* fi = sf_open(in.c_str(), SFM_READ, &ii);
  SNDFILE* fo = sf_open((dir_ / "o.wav").c_str(), SFM_READ, &oi);
  // The input is mono and the output stereo, so 4800 frames are 4800 values in one and 9600 in the
  // other; the reads below count in frames.
  std::vector<float> a(4800), b(9600);
  sf_readf_float(fi, a.data(), 4800);
  sf_readf_float(fo, b.data(), 4800);
  sf_close(fi);
  sf_close(fo);
  for (int k = 0; k < 4800; ++k) {
    // Exact equality is fair here: a 16-bit sample is a fraction of 32768, which a float holds
    // without rounding. It also rules out a delay of even one sample.
    ASSERT_EQ(b[2 * k], a[k]) << k;
    ASSERT_EQ(b[2 * k + 1], a[k]) << k;
  }
}

TEST_F(RenderTool, ProblemsExitWithStatusTwoAndOneLine) {
  fs::path in = write_voice("in.wav", 48000, 1, 1000);
  fs::path in44 = write_voice("in44.wav", 44100, 1, 1000);
  std::string out = (dir_ / "o.wav").string();
  const fs::path not_wav = dir_ / "not.wav", deep = dir_ / "deep.json", odd_rate = dir_ / "odd-rate.json";
  // It starts like a WAV file, so the refusal has to come from decoding and not from a wrong first
  // word.
  std::ofstream(not_wav) << "RIFF but not really a wave file";
  // 50000 levels against a limit of 64. The parser must stop at its limit, since one that recursed
  // all the way down could exhaust the stack.
  const std::string nested = std::string(50000, '[') + std::string(50000, ']');
  std::ofstream(deep) << nested;
  std::ofstream(odd_rate) << R"({"effects": {"engine": {"samplerate": -48000}}})";
  // The ending shared by the range errors whose text is checked in full.
  const std::string tail = " (02-BAR.md section 3) -- values are refused, never clamped";
  struct Case {
    std::string args;
    std::string needle;
  };
  // Each row spoils one thing and names a piece of the message it must cause. The blocksize
  // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit integer can hold, so
  // it has to be kept as a real number and is reported as 1.8446744073709552e+19. Likewise 1e300
  // fits no integer, so its range must be checked before any conversion.
  const Case cases[] = {
      {"--samplerate -48000 " + in.string() + " " + out,
       "ValueError: samplerate: -48000.0 is below the frozen minimum 44100" + tail},
      {"--samplerate 1e9 " + in.string() + " " + out,
       "ValueError: samplerate: 1000000000.0 is above the frozen maximum 96000" + tail},
      {"--blocksize -1 " + in.string() + " " + out,
       "ValueError: blocksize: -1 is below the frozen minimum 32" + tail},
      {"--preset " + odd_rate.string() + " " + in.string() + " " + out,
       "ValueError: preset " + odd_rate.string() +
           ": samplerate: -48000.0 is below the frozen minimum 44100"},
      {"--preset " + deep.string() + " " + in.string() + " " + out,
       "ValueError: preset " + deep.string() + ": invalid JSON: nested deeper than 64 levels"},
      {"--set 'reverb.wet=" + nested + "' " + in.string() + " " + out,
       "ValueError: invalid JSON: nested deeper than 64 levels"},
      {"--set chorus.voices=1e300 " + in.string() + " " + out,
       "ValueError: voices: 1e+300 is above the frozen maximum"},
      {"--set engine.blocksize=18446744073709551616 " + in.string() + " " + out,
       "ValueError: blocksize: 1.8446744073709552e+19 is above the frozen maximum 1024"},
      {not_wav.string() + " " + out, "DecodeError: " + not_wav.string() + ": cannot decode"},
      {"--set reverb.wet=5.0 " + in.string() + " " + out,
       "wet: 5.0 is above the frozen maximum 1.0 (02-BAR.md section 3) -- values are refused, never clamped"},
      {"--set fuzz.gain=1 " + in.string() + " " + out, "no unit 'fuzz'"},
      {"--set reverb.nope=1 " + in.string() + " " + out, "reverb: no parameter 'nope'"},
      {"--set reverbwet " + in.string() + " " + out, "--set expects UNIT.PARAM=JSONVALUE"},
      {"--preset no-such-preset " + in.string() + " " + out, "no preset at"},
      {(dir_ / "missing.wav").string() + " " + out,
       "FileNotFoundError: " + (dir_ / "missing.wav").string() + ": cannot read"},
      {in44.string() + " " + out, "sample rate 44100 differs from the chain's 48000.0"},
      {"--bogus " + in.string() + " " + out, "bogus"},
      {in.string(), "output"},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.args << " -> " << r.err;
    // One line is required in every case, including those whose argument holds 100000 brackets.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The rate option makes the 44.1 kHz file acceptable.
  EXPECT_EQ(run_tool("--samplerate 44100 " + in44.string() + " " + out).status, 0);
}

// A value that is JSON keeps its JSON type, and one that is not is taken as plain text. 1/8D shows
// why the whole value must parse: it begins with a digit but must not become the number 1. A
// quoted word loses its quotes and ends up as the same kind of string as a bare one.
TEST(RenderAssignment, ParsesJsonAndBareWords) {
  auto a = vk::parse_assignment("echo.division=1/8D");
  EXPECT_EQ(a.unit, "echo");
  EXPECT_EQ(a.param, "division");
  EXPECT_EQ(a.value, Json("1/8D"));
  EXPECT_EQ(vk::parse_assignment("reverb.wet=0.5").value, Json(0.5));
  EXPECT_EQ(vk::parse_assignment("echo.mode=\"sync\"").value, Json("sync"));
  EXPECT_EQ(vk::parse_assignment("eq3.hpf_on=false").value, Json(false));
}
