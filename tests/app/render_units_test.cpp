// Each unit alone (every other unit bypassed) through the render tool, checked
// by what it is for: a level, a delay, a spectrum band.

#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "pitch/detector.hpp"
#include "wav_fixture.hpp"

using namespace vk::test;
using vk::Json;

namespace {

// render() walks this list to switch units off, so a unit missing here would keep its default
// state and could colour every measurement below.
const char* kUnits[] = {"gate",    "eq3",    "autotune", "compressor", "deesser", "saturation",
                        "doubler", "chorus", "flanger",  "widener",    "echo",    "reverb"};

class UnitAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vk-units-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Renders mono `input` with only `unit` engaged (plus `sets`), unity mic
  // gain, fixed routing and the limiter off; returns both output channels.
  std::pair<std::vector<float>, std::vector<float>> render(const std::string& unit,
                                                           const std::vector<float>& input,
                                                           const std::string& sets = "",
                                                           bool keep_autotune = false) {
    // Both names are reused, so a second render in one test overwrites the first. The samples are
    // returned by value, so earlier results stay valid.
    fs::path in = dir_ / "in.wav", out = dir_ / "out.wav";
    write_wav(in, input, 1);
    // These come first and the caller's `sets` last. Settings apply in order, so a test can
    // override any of them.
    std::string args =
        " --set engine.mic1_gain=1.0 --set engine.input_mode=stereo --set engine.limiter_on=false";
    // For "echo" this adds echo.bypass=false and sets the other eleven to true.
    for (const char* u : kUnits)
      args += std::string(" --set ") + u + ".bypass=" + (unit == u ? "false" : "true");
    if (!keep_autotune) args += " --no-autotune";
    ToolRun r = run_render_tool(args + " " + sets + " " + in.string() + " " + out.string());
    EXPECT_EQ(r.status, 0) << r.err;
    // A failed run leaves an empty summary, so a test cannot read the figures of an earlier render
    // by mistake.
    last_summary_ = r.status == 0 ? Json::parse(r.out) : Json();
    return read_stereo(out);
  }
  fs::path dir_;
  Json last_summary_;
};

std::vector<float> sine(double f, int n, double amp) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * M_PI * f * i / 48000.0));
  return x;
}

// A single non-zero sample makes a unit's delays visible as positions in the output. `at` must be
// less than n.
std::vector<float> impulse(int n, int at = 0, float amp = 0.5f) {
  std::vector<float> x(n, 0.0f);
  x[at] = amp;
  return x;
}

}  // namespace

TEST_F(UnitAlone, GateClosesOnQuietPassagesAndPassesSinging) {
  // Half a second of singing, then three seconds at about -80 dBFS (under the
  // -45 dB threshold). The detector and the closing gain both release over
  // 200 ms time constants, so the gate is fully shut well before the end.
  std::vector<float> x = harmonic_voice(220.0, 168000, 0.25);
  // The factor 4e-4 lowers the voice by 68 dB from sample 24000, half a second in, to the end.
  for (int i = 24000; i < 168000; ++i) x[i] *= 4e-4f;
  auto [l, r] = render("gate", x);
  // Each level is compared with the input over the same span, so the ratio is the gate's own gain.
  // The first span skips 0.1 s for the opening and ends before the drop; the second starts 2.5 s
  // after it, more than twelve time constants.
  EXPECT_NEAR(db(rms(l, 4800, 19200) / rms(x, 4800, 19200)), 0.0, 0.5);
  EXPECT_LT(db(rms(l, 144000, 168000) / rms(x, 144000, 168000)), -40.0);
}

TEST_F(UnitAlone, EqHighPassCutsRumbleAndKeepsTheVoiceBand) {
  std::vector<float> x = sine(40.0, 48000, 0.1), k1 = sine(1000.0, 48000, 0.1);
  // Both tones go through in one render and are measured separately. The span from 12000 to 48000
  // skips the settling and holds whole cycles of each: 30 at 40 Hz and 750 at 1 kHz.
  for (int i = 0; i < 48000; ++i) x[i] += k1[i];
  auto [l, r] = render("eq3", x);
  // A level of -12.3 dB is about a quarter of the amplitude that went in.
  EXPECT_NEAR(db(tone_amplitude(l, 40.0, 12000, 48000) / 0.1), -12.3, 1.0);
  EXPECT_NEAR(db(tone_amplitude(l, 1000.0, 12000, 48000) / 0.1), 0.0, 0.05);
  auto [l2, r2] = render("eq3", k1, "--set eq3.mid_gain=6 --set eq3.mid_freq=1000");
  // 6 dB is close to a doubling, so 0.1 should come out near 0.2.
  EXPECT_NEAR(db(tone_amplitude(l2, 1000.0, 12000, 48000) / 0.1), 6.0, 0.2);
}

TEST_F(UnitAlone, CompressorShrinksLevelDifferencesByItsRatio) {
  for (double ratio : {2.0, 4.0}) {
    std::string sets = "--set compressor.ratio=" + std::to_string(ratio) + " --set compressor.makeup_db=0";
    auto [loud, lr] = render("compressor", sine(1000.0, 48000, 0.9), sets);
    // Dividing by the square root of 10 puts this input 10 dB below the loud one. With both above
    // the threshold, a ratio of 2 leaves 5 dB between the outputs and a ratio of 4 leaves 2.5 dB.
    auto [soft, sr] = render("compressor", sine(1000.0, 48000, 0.9 / std::pow(10.0, 0.5)), sets);
    double out_diff = db(rms(loud, 24000, 48000) / rms(soft, 24000, 48000));
    EXPECT_NEAR(out_diff, 10.0 / ratio, 0.6) << ratio;
  }
}

TEST_F(UnitAlone, DeEsserTamesSibilanceOnly) {
  std::vector<float> x = harmonic_voice(220.0, 48000, 0.1), s = sine(6500.0, 48000, 0.3);
  for (int i = 0; i < 48000; ++i) x[i] += s[i];
  auto [l, r] = render("deesser", x);
  // Both parts sound at once, so a unit that merely turned everything down would pass this check
  // but fail the next one.
  EXPECT_LT(db(tone_amplitude(l, 6500.0, 12000, 48000) / tone_amplitude(x, 6500.0, 12000, 48000)), -3.0);
  EXPECT_NEAR(db(tone_amplitude(l, 220.0, 12000, 48000) / tone_amplitude(x, 220.0, 12000, 48000)), 0.0, 1.0);
}

TEST_F(UnitAlone, SaturationAddsHarmonicsAndReportsItsDelay) {
  std::vector<float> x = sine(1000.0, 48000, 0.3);
  auto [l, r] = render("saturation", x, "--set saturation.drive_db=12 --set saturation.mix=1.0");
  double fund = tone_amplitude(l, 1000.0, 4800, 48000), third = tone_amplitude(l, 3000.0, 4800, 48000);
  EXPECT_GT(db(third / fund), -30.0);
  // Shows that the input has next to nothing at 3 kHz, so the third harmonic measured above was
  // made by the unit.
  EXPECT_LT(db(tone_amplitude(x, 3000.0, 4800, 48000) / 0.3), -80.0);
  EXPECT_EQ(last_summary_["latency"]["bus_samples"], 15);
  auto [dry, dr] =
      render("saturation", impulse(4800, 100), "--set saturation.mix=0.0 --set saturation.output_db=0");
  // The impulse goes in at 100 and comes out at 115, the reported 15 samples later. This holds
  // with the mix at 0, so the dry path is delayed too and stays in step with the processed one.
  EXPECT_EQ(dry[115], 0.5f);
  EXPECT_EQ(dry[100], 0.0f);
}

TEST_F(UnitAlone, DoublerMakesTwoDifferentSides) {
  std::vector<float> x = harmonic_voice(220.0, 48000, 0.2);
  auto [l, r] = render("doubler", x);
  double dot = 0, ll = 0, rr = 0;
  for (int i = 4800; i < 48000; ++i) {
    dot += l[i] * r[i];
    ll += l[i] * l[i];
    rr += r[i] * r[i];
  }
  EXPECT_GT(ll, 0.0);
  // The normalised product of the two sides is 1 when they have the same shape. The check above it
  // makes silence fail under its own name.
  EXPECT_LT(dot / std::sqrt(ll * rr), 0.99);
  EXPECT_GT(rms(l, 4800, 48000), 0.3 * rms(x, 4800, 48000));
}

TEST_F(UnitAlone, ChorusMovesTheSound) {
  std::vector<float> x = sine(1000.0, 96000, 0.2);
  auto [l, r] = render("chorus", x, "--set chorus.mix=0.5");
  double lo = 1e9, hi = 0;
  // Windows of 2400 samples cover 0.2 s to 2 s. Each holds 50 whole cycles of the tone, so a
  // steady sound would give equal levels and any spread comes from movement.
  for (int w = 4; w < 40; ++w) {
    double v = rms(l, w * 2400, (w + 1) * 2400);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GT(db(hi / lo), 0.5) << "the modulated copies beat against the dry voice";
}

TEST_F(UnitAlone, FlangerAddsAShortDelayedCopy) {
  std::vector<float> x = impulse(9600, 0);
  // With no depth the delay stands still, so the copy lands at one fixed place: 2 ms times 48
  // samples per ms is 96.
  auto [l, r] = render("flanger", x, "--set flanger.depth_ms=0.0 --set flanger.base_delay_ms=2.0");
  int peak_at = 10;
  // Starting at sample 10 leaves out the direct impulse at 0, which would otherwise win the
  // search.
  for (int i = 10; i < 400; ++i)
    if (std::fabs(l[i]) > std::fabs(l[peak_at])) peak_at = i;
  EXPECT_NEAR(peak_at, 96, 2) << "2 ms at 48 kHz";
  EXPECT_GT(std::fabs(l[peak_at]), 0.05);
}

TEST_F(UnitAlone, WidenerLeavesAMonoBusBitExact) {
  // The same voice on both sides leaves no difference for the width to enlarge, so even 2.0 must
  // change no bit.
  std::vector<float> x = harmonic_voice(220.0, 4800, 0.2);
  auto [l, r] = render("widener", x, "--set widener.width=2.0");
  for (int i = 0; i < 4800; ++i) {
    ASSERT_EQ(l[i], x[i]) << i;
    ASSERT_EQ(r[i], x[i]) << i;
  }
}

TEST_F(UnitAlone, EchoRepeatsAfterItsTime) {
  auto [l, r] = render("echo", impulse(24000, 0));
  int peak_at = 1000;
  // The search begins after the dry impulse and stops before 23040, where a second repeat would
  // fall.
  for (int i = 1000; i < 20000; ++i)
    if (std::fabs(l[i]) > std::fabs(l[peak_at])) peak_at = i;
  EXPECT_EQ(peak_at, 11520) << "240 ms at 48 kHz";
}

TEST_F(UnitAlone, ReverbLeavesATailThatDecays) {
  auto [l, r] = render("reverb", impulse(72000, 0), "--set reverb.wet=0.5");
  // Early is 0.1 s to 0.3 s after the impulse, late is 1 s to 1.5 s.
  double early = rms(l, 4800, 14400), late = rms(l, 48000, 72000);
  EXPECT_GT(db(early / 0.5), -60.0);
  EXPECT_LT(late, early);
}

TEST_F(UnitAlone, AutotuneStepsAGlideOntoTheScale) {
  // A3 to B3 over two seconds; with key A major both ends are scale notes.
  const int n = 96000;
  std::vector<float> x(n);
  double phase = 0;
  for (int i = 0; i < n; ++i) {
    double f = 220.0 * std::pow(2.0, (2.0 * i / n) / 12.0);
    // The phase is summed step by step because the frequency keeps changing; multiplying the
    // current frequency by the time would give a different pitch.
    phase += 2 * M_PI * f / 48000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    x[i] = static_cast<float>(0.1 * v);
  }
  auto [l, r] = render("autotune", x,
                       "--set autotune.strength=1.0 --set autotune.retune_ms=3.0 --set autotune.humanize=0.0 "
                       "--set autotune.key=A --set autotune.scale=major --set autotune.max_shift_semitones=2",
                       true);
  // Gives the share of voiced frames within 25 cents of A3 or B3, skipping the first 0.2 s. A
  // frame at 233.08 Hz is one semitone up, 100 cents from both notes, and does not count. The
  // notes are 200 cents apart, so no frame counts twice. With no voiced frame the result is 0,
  // which fails the final check instead of dividing by zero.
  auto near_scale = [](const std::vector<float>& y) {
    vk::PitchTrack tr = vk::track(y.data() + 9600, static_cast<int>(y.size()) - 9600, 48000.0);
    int voiced = 0, on = 0;
    for (double f0 : tr.f0) {
      if (f0 <= 0) continue;
      ++voiced;
      double semis = 12.0 * std::log2(f0 / 220.0);
      for (double note : {0.0, 2.0})
        if (std::fabs(semis - note) * 100.0 < 25.0) ++on;
    }
    return voiced ? static_cast<double>(on) / voiced : 0.0;
  };
  double before = near_scale(x), after = near_scale(l);
  // After the skipped part the glide runs from 20 to 200 cents, and about 30 of those 180 lie
  // close to a note, so roughly a sixth is expected here.
  EXPECT_LT(before, 0.6);
  EXPECT_GT(after, 0.85) << "before " << before;
}
