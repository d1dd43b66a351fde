// The render tool's take: the output recorded as a 16-bit WAV offline through
// the chain's tap, frame for frame.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "engine/take_fixture.hpp"
#include "engine/wav16.hpp"
#include "wav_fixture.hpp"

namespace fs = std::filesystem;
using vk::Json;
using vk::test::read_wav;
using vk::test::ScratchDir;

namespace {

// Writes a mono 196 Hz tone whose swell moves between 0 and 1, so the peak stays within 0.6. The
// samples depend on `frames` and nothing else, which the comparison of two takes relies on.
fs::path write_tone(const fs::path& p, int frames) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  std::vector<float> data(frames);
  for (int k = 0; k < frames; ++k)
    data[k] =
        static_cast<float>(0.6 * std::sin(2 * M_PI * 196.0 * k / 48000) * (0.5 + 0.5 * std::sin(k / 9000.0)));
  sf_writef_float(f, data.data(), frames);
  sf_close(f);
  return p;
}

// Returns interleaved samples and sets `frames` to the number really read, so the caller can
// notice a short file.
std::vector<float> read_float_frames(const fs::path& p, sf_count_t& frames) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  std::vector<float> data(static_cast<size_t>(info.frames) * info.channels);
  frames = sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  return data;
}

}  // namespace

TEST(RenderTake, TheTakeIsTheOutputInSixteenBitsFrameForFrame) {
  ScratchDir dir("render-take");
  // In blocks of 128, 48050 frames make 375 blocks and 50 frames over, while 38400 make exactly
  // 300.
  for (int frames : {48000 + 50, 128 * 300}) {  // a partial last block, and whole blocks only
    const fs::path in = write_tone(dir / "in.wav", frames);
    // The test does not create takes/ itself; the tool has to.
    const fs::path out = dir / "out.wav", take = dir / "takes/take.wav";
    auto r = vk::test::run_render_tool("--preset tolvo-rock --set engine.mic1_gain=3.0 --take " +
                                       take.string() + " " + in.string() + " " + out.string());
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out);
    // Comparing the whole object also fails on an extra key, not just on a wrong value.
    EXPECT_EQ(j["take"],
              (Json{{"path", take.string()}, {"frames", frames}, {"channels", 2}, {"dropped_blocks", 0}}));
    sf_count_t out_frames = 0;
    std::vector<float> rendered = read_float_frames(out, out_frames);
    ASSERT_EQ(out_frames, frames);
    auto wav = read_wav(take);
    wav.expect_canonical(2, 48000);
    ASSERT_EQ(wav.frames(), frames);
    std::size_t differ = 0;
    // Both files are interleaved stereo, so one index fits both, and the frame checks above keep
    // it in range. Counting the differences gives one message instead of thousands.
    for (std::size_t i = 0; i < rendered.size(); ++i)
      differ += wav.sample(i) != vk::float_to_int16(rendered[i]);
    EXPECT_EQ(differ, 0u) << frames << " frames";
  }
}

TEST(RenderTake, TakesOfTheSameRenderAreByteIdentical) {
  ScratchDir dir("render-take-twice");
  // 20000 frames are 156 blocks of 128 plus 32, so the partial last block is compared as well.
  const fs::path in = write_tone(dir / "in.wav", 20000);
  for (const char* name : {"a.wav", "b.wav"})
    ASSERT_EQ(vk::test::run_render_tool("--take " + (dir / name).string() + " " + in.string() + " " +
                                        (dir / "out.wav").string())
                  .status,
              0);
  // Comparing raw bytes covers the header too, so a take may not carry its own name or the time it
  // was made.
  EXPECT_EQ(read_wav(dir / "a.wav").bytes, read_wav(dir / "b.wav").bytes);
}

TEST(RenderTake, ATakeThatCannotBeWrittenExitsWithOneLine) {
  ScratchDir dir("render-take-bad");
  const fs::path in = write_tone(dir / "in.wav", 1000);
  // A regular file stands where the first case needs a folder, so creating plain/sub must fail.
  // The temporary stream closes at the end of the statement, before the tool runs.
  std::ofstream(dir / "plain") << "x";
  fs::create_directories(dir / "folder.wav");
  struct Case {
    fs::path take;
    std::string needle;
  };
  const Case cases[] = {
      {dir / "plain/sub/take.wav", "Not a directory [" + (dir / "plain/sub").string() + "]"},
      {dir / "folder.wav", "cannot open take file: Is a directory [" + (dir / "folder.wav").string() + "]"},
  };
  for (const auto& [take, needle] : cases) {
    auto r = vk::test::run_render_tool("--take " + take.string() + " " + in.string() + " " +
                                       (dir / "o.wav").string());
    EXPECT_EQ(r.status, 2) << take;
    EXPECT_NE(r.err.find(needle), std::string::npos) << r.err;
    // One newline means one line of error text, with no usage text or trace around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}
