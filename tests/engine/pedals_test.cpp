// Every built-in pedal, loaded from the real host module into a slot of the
// chain, measured on the chain's bus: each changes the sound as its name says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <set>

#include "engine/chain.hpp"
#include "engine/pedal_catalog.hpp"
#include "engine/pedal_host.hpp"
#include "engine_fixtures.hpp"

namespace vk {
namespace {

// A double, so every seconds-to-samples product and sine phase below is worked out in floating
// point: 0.1 s becomes index 4800, 0.5 s index 24000.
constexpr double kSr = 48000.0;
constexpr int kBlock = 128;

// Each test gets its own chain, but the runs inside one test share it: run() loads a pedal into
// the same slot again without rebuilding the chain. Level checks therefore read windows well after
// the start of a run.
class Pedals : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VK_PEDAL_HOST_BUILT
    // The skip returns from SetUp and gtest then leaves out the test body, so chain_ stays null in
    // such a build and nothing dereferences it.
    GTEST_SKIP() << "the plug-in host module is not built here (no JUCE 7 or Rubber Band)";
#endif
    std::string why;
    ASSERT_NE(first_host(&why), nullptr) << "the host module is built with the tests: " << why;
    chain_ = Chain::boot_chain(kSr, kBlock);
    // What is left on the bus must be the pedal alone. An active engine limiter would reshape the
    // loud signals, such as the 4.0 amplitude tone, and the test would measure that limiter
    // instead of the pedal.
    test::bypass_all(*chain_, "sum");
    chain_->set("engine", "limiter_on", false);
  }

  /// Loads `key` into slot 1 with `params` and runs `seconds` of `signal`
  /// through the bus; returns the bus output (its first channel).
  std::vector<float> run(const std::string& key, const std::map<std::string, double>& params,
                         const std::function<float(int)>& signal, double seconds) {
    // Slots are indexed from zero, so the first slot is slot(0). The tests that read panel() or
    // latency_samples() after a run rely on the pedal still being loaded here.
    VstSlot& slot = chain_->vst().slot(0);
    Json panel = slot.load("builtin:" + key);
    EXPECT_TRUE(panel["loaded"].get<bool>()) << panel.dump();
    EXPECT_EQ(panel["backend"], "juce-builtin");
    // The value comes back at float precision, hence the cast before comparing. Parameters missing
    // from `params` keep what the load gave them, which is how the noisegate and reverb runs use
    // their defaults.
    for (const auto& [name, v] : params)
      EXPECT_EQ(slot.set_plugin_param(name, v), Json(static_cast<float>(v)));
    const int total = static_cast<int>(seconds * kSr);
    std::vector<float> out;
    OwnedBlock in(kBlock, 1);
    // Whole blocks are processed, so the output can be longer than asked: 0.5 s is 24000 samples,
    // which takes 188 blocks and returns 24064. One second is exactly 375 blocks.
    for (int at = 0; at < total; at += kBlock) {
      // The signal receives the sample index since the start of the run, not since the start of
      // the block. A tone thus keeps its phase across block edges, and an impulse fires once per
      // run.
      for (int k = 0; k < kBlock; ++k) in.samples[k] = signal(at + k);
      Block y = chain_->process_bus(in);
      out.insert(out.end(), y.data, y.data + y.frames);
    }
    return out;
  }

  std::unique_ptr<Chain> chain_;
};

std::function<float(int)> tone(double hz, double amp) {
  return [=](int k) { return static_cast<float>(amp * std::sin(2.0 * M_PI * hz * k / kSr)); };
}

std::function<float(int)> impulse() {
  return [](int k) { return k == 0 ? 1.0f : 0.0f; };
}

// Covers the half-open range from_s to to_s. The run must reach to_s, since the index is not
// checked, and the window must not be empty, since its length is the divisor. From 0.5 to 1.0 s a
// 1000 Hz tone fills 500 whole cycles, so a sine of amplitude A gives A / sqrt(2).
double rms(const std::vector<float>& x, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * kSr), b = static_cast<std::size_t>(to_s * kSr);
  double s = 0.0;
  for (std::size_t i = a; i < b; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(b - a));
}

// For amplitude ratios, not powers: 2 gives 6.02 dB and 0.5 gives -6.02 dB. Complete silence gives
// minus infinity, which still satisfies the "quieter than" checks.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// Level of a sine of `amp` after the pedal, in dB relative to the input.
double response_db(const std::vector<float>& out, double amp) {
  // Needs a run of at least one second. The first half is ignored so that filters, detectors and
  // gates have settled, and amp / sqrt(2) is the RMS of the sine that went in.
  return db(rms(out, 0.5, 1.0) / (amp / std::sqrt(2.0)));
}

// Amplitude of the component at `hz` (one-bin DFT over the window).
double component(const std::vector<float>& x, double hz, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * kSr), b = static_cast<std::size_t>(to_s * kSr);
  std::complex<double> acc = 0;
  for (std::size_t i = a; i < b; ++i)
    acc += double(x[i]) * std::polar(1.0, -2.0 * M_PI * hz * double(i) / kSr);
  // A real sine of amplitude A shows up as A / 2 at +hz and A / 2 at -hz, so the one bin is
  // doubled. Counting the phase from the start of the run rather than of the window only turns
  // acc, and abs() drops that.
  return 2.0 * std::abs(acc) / double(b - a);
}

// The strongest frequency within a semitone of `near`, in steps of a cent.
double frequency(const std::vector<float>& x, double near, double from_s, double to_s) {
  // Starting below zero lets the first candidate win even on silence. The answer therefore lies
  // within a semitone of `near` whatever the signal holds, so callers check level separately.
  double best = near, best_level = -1.0;
  // With the one-second window used below, the peak of a steady tone reaches about 1 Hz to each
  // side. One cent at 220 Hz is about 0.13 Hz, so the scan cannot step over it.
  for (int cents = -100; cents <= 100; ++cents) {
    const double hz = near * std::pow(2.0, cents / 1200.0);
    const double level = component(x, hz, from_s, to_s);
    if (level > best_level) {
      best_level = level;
      best = hz;
    }
  }
  return best;
}

double peak(const std::vector<float>& x, double from_s, double to_s) {
  double p = 0.0;
  for (auto i = static_cast<std::size_t>(from_s * kSr); i < static_cast<std::size_t>(to_s * kSr); ++i)
    p = std::max(p, double(std::fabs(x[i])));
  return p;
}

TEST_F(Pedals, CatalogueListsEverySixteenInOrder) {
  Json cat = builtin_catalog();
  ASSERT_EQ(cat.size(), builtin_pedals().size());
  // Fatal on purpose: the loop below indexes keys[] by the catalogue's size, and the array has
  // sixteen entries.
  ASSERT_EQ(cat.size(), 16u);
  const char* keys[] = {"reverb",     "delay",    "chorus",   "phaser",    "compressor", "limiter",
                        "noisegate",  "gain",     "highpass", "lowpass",   "peak",       "ladder",
                        "distortion", "clipping", "bitcrush", "pitchshift"};
  for (std::size_t i = 0; i < cat.size(); ++i) EXPECT_EQ(cat[i]["id"], std::string("builtin:") + keys[i]);
  // The whole object is compared, so an added or renamed field fails too. Here "params" is the
  // number of parameters, while the loaded panel lists them under the same name.
  EXPECT_EQ(cat[10], Json::parse(R"({"id": "builtin:peak", "name": "EQ Peak", "group": "tone",
    "blurb": "Boost or cut one spot. Presence lives near 3 kHz.", "params": 3})"));
}

TEST_F(Pedals, EachLoadsWithItsCatalogueParametersAtTheirDefaults) {
  for (const PedalSpec& spec : builtin_pedals()) {
    // The pedals follow one another in the same slot with no unload between them, so this also
    // checks that a load replaces the previous plug-in along with its parameter list.
    Json panel = chain_->vst().slot(0).load("builtin:" + std::string(spec.key));
    ASSERT_TRUE(panel["loaded"].get<bool>()) << spec.key << ": " << panel["error"];
    EXPECT_EQ(panel["plugin"], std::string(spec.name));
    ASSERT_EQ(panel["params"].size(), spec.params.size());
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
      const Json& p = panel["params"][i];
      const PedalParam& want = spec.params[i];
      EXPECT_EQ(p["name"], std::string(want.name));
      EXPECT_EQ(p["label"], std::string(want.label));
      // The host holds floats, so a default such as 0.707 reads back as 0.7070000171661377. The
      // tolerance absorbs that rounding; the limits below are compared exactly.
      EXPECT_NEAR(p["value"].get<double>(), want.def, 1e-6) << spec.key << "." << want.name;
      EXPECT_EQ(p["units"], std::string(want.units));
      EXPECT_EQ(p["min"], Json(want.min));
      EXPECT_EQ(p["max"], Json(want.max));
    }
  }
  Json panel = chain_->vst().slot(0).load("builtin:peak");
  EXPECT_EQ(panel["params"][2], Json::parse(R"({"name": "q", "label": "Q", "value": 0.7070000171661377,
    "units": "", "min": 0.1, "max": 10.0, "type": "float"})"));
}

TEST_F(Pedals, ParameterRangesAreTheHostsToRefuse) {
  VstSlot& slot = chain_->vst().slot(0);
  slot.load("builtin:gain");
  EXPECT_EQ(test::failure_of([&] { slot.set_plugin_param("gain_db", 30.0); }),
            "ValueError: gain_db must be between -24.0 and 24.0, got 30.0");
  EXPECT_EQ(test::failure_of([&] { slot.set_plugin_param("drive", 1.0); }),
            "KeyError: Gain has no parameter 'drive'");
  // Both refused writes must leave the pedal as it was loaded, at 6.0.
  EXPECT_EQ(slot.plugin_params()[0]["value"], Json(6.0));
}

TEST_F(Pedals, GainMovesTheLevelByItsDecibels) {
  for (double g : {6.0, -12.0, 0.0}) {
    // At 6 dB the 0.1 tone peaks near 0.2, far below full scale, so the reading is pure gain. The
    // 0.0 case checks that the path itself adds nothing.
    auto out = run("gain", {{"gain_db", g}}, tone(1000, 0.1), 1.0);
    EXPECT_NEAR(response_db(out, 0.1), g, 0.01) << g;
  }
}

TEST_F(Pedals, FiltersMeetTheirCutoffAtMinusThreeDecibels) {
  struct Case {
    const char* key;
    double cutoff, pass_hz, stop_hz;
  };
  for (Case c : {Case{"highpass", 200.0, 2000.0, 40.0}, Case{"lowpass", 2000.0, 200.0, 12000.0}}) {
    const std::map<std::string, double> p{{"cutoff_frequency_hz", c.cutoff}};
    // At the cutoff half the power remains: 10 * log10(0.5) is -3.01 dB.
    EXPECT_NEAR(response_db(run(c.key, p, tone(c.cutoff, 0.2), 1.0), 0.2), -3.01, 0.1) << c.key;
    EXPECT_NEAR(response_db(run(c.key, p, tone(c.pass_hz, 0.2), 1.0), 0.2), 0.0, 0.3) << c.key;
    // This also sets the slope. A one-pole high-pass at 200 Hz would reach only about -14 dB at 40
    // Hz, while a two-pole one gets to about -28 dB, so the -20 dB bound tells them apart.
    EXPECT_LT(response_db(run(c.key, p, tone(c.stop_hz, 0.2), 1.0), 0.2), -20.0) << c.key;
  }
  const std::map<std::string, double> peak_p{{"cutoff_frequency_hz", 3000.0}, {"gain_db", 6.0}, {"q", 2.0}};
  EXPECT_NEAR(response_db(run("peak", peak_p, tone(3000, 0.1), 1.0), 0.1), 6.0, 0.1);
  EXPECT_NEAR(response_db(run("peak", peak_p, tone(300, 0.1), 1.0), 0.1), 0.0, 0.2);
  const std::map<std::string, double> ladder_p{{"cutoff_hz", 1000.0}, {"resonance", 0.0}, {"drive", 1.0}};
  const double low = response_db(run("ladder", ladder_p, tone(100, 0.1), 1.0), 0.1);
  const double high = response_db(run("ladder", ladder_p, tone(10000, 0.1), 1.0), 0.1);
  EXPECT_NEAR(low, 0.0, 1.0);
  // Measured against the ladder's own level at 100 Hz, because its passband may sit up to 1 dB off
  // unity. The probe is a decade above the cutoff.
  EXPECT_LT(high, low - 25.0);
}

TEST_F(Pedals, CompressorAndLimiterHoldTheirCeilings) {
  // 0 dBFS into a 3:1 compressor at -18 dB: 18 dB over comes out 6 dB over,
  // 12 dB quieter (the peak detector rides the sine within a fraction of a dB).
  auto loud = run("compressor", {{"threshold_db", -18.0}, {"ratio", 3.0}}, tone(1000, 1.0), 1.0);
  EXPECT_NEAR(response_db(loud, 1.0), -12.0, 1.0);
  // 0.03 is about -30.5 dBFS, under the -18 dB threshold, so the compressor has to leave it alone.
  auto quiet = run("compressor", {{"threshold_db", -18.0}, {"ratio", 3.0}}, tone(1000, 0.03), 1.0);
  EXPECT_NEAR(response_db(quiet, 0.03), 0.0, 0.05);
  // The limiter's output never passes full scale, whatever goes in.
  auto shout = run("limiter", {{"threshold_db", -6.0}}, tone(500, 4.0), 1.0);
  EXPECT_LE(peak(shout, 0.0, 1.0), 1.0);
  // The lower bound keeps a limiter that merely mutes its input from passing the ceiling check.
  EXPECT_GT(peak(shout, 0.5, 1.0), 0.5);
  auto hiss = run("noisegate", {}, tone(1000, 0.001), 1.0);  // -60 dBFS under a -45 dB gate
  EXPECT_LT(response_db(hiss, 0.001), -40.0);
  // 0.3 is about -10.5 dBFS, well above the gate, so the tone must pass unchanged.
  auto voice = run("noisegate", {}, tone(1000, 0.3), 1.0);
  EXPECT_NEAR(response_db(voice, 0.3), 0.0, 0.1);
}

TEST_F(Pedals, DelayEchoesAtItsTime) {
  auto out = run("delay", {{"delay_seconds", 0.1}, {"feedback", 0.5}, {"mix", 0.4}}, impulse(), 0.5);
  // The dry part is 1 - mix = 0.6. The first echo is mix = 0.4, at sample 4800, and the second has
  // been through the feedback once, 0.4 * 0.5 = 0.2, at sample 9600.
  EXPECT_NEAR(out[0], 0.6f, 1e-6);
  const int at = static_cast<int>(0.1 * kSr);
  EXPECT_NEAR(out[at], 0.4f, 1e-4);
  EXPECT_NEAR(out[2 * at], 0.2f, 1e-4);
  // Samples 48 to 4751, between the dry impulse and the first echo, must be silent.
  EXPECT_LT(peak(out, 0.001, 0.099), 1e-6);
}

TEST_F(Pedals, DirtPedalsShapeThePeaks) {
  // 10^(-18/20) is about 0.126. The 0.5 tone goes far past it, so the clipped peak has to sit on
  // the ceiling itself.
  const double ceiling = std::pow(10.0, -18.0 / 20.0);
  auto clipped = run("clipping", {{"threshold_db", -18.0}}, tone(1000, 0.5), 0.5);
  EXPECT_NEAR(peak(clipped, 0.1, 0.5), ceiling, 1e-6);
  auto crushed = run("bitcrush", {{"bit_depth", 4.0}}, tone(1000, 0.5), 0.5);
  // Four bits give steps of 1/16. A 0.5 tone spans -8/16 to 8/16, which is 17 distinct values at
  // most; the lower bound of 15 fails an output that is silent or stuck on a few levels.
  std::set<float> levels(crushed.begin(), crushed.end());
  for (float v : levels) EXPECT_FLOAT_EQ(v * 16.0f, std::round(v * 16.0f)) << v;
  EXPECT_LE(levels.size(), 17u);
  EXPECT_GE(levels.size(), 15u);
  auto dirty = run("distortion", {{"drive_db", 20.0}}, tone(1000, 0.5), 0.5);
  EXPECT_LE(peak(dirty, 0.0, 0.5), 1.0);
  // A symmetric shaper adds odd harmonics, so 3000 Hz is read against the 1000 Hz tone. The window
  // holds whole cycles of both, so neither leaks into the other's bin.
  EXPECT_GT(component(dirty, 3000, 0.1, 0.5) / component(dirty, 1000, 0.1, 0.5), 0.1) << "odd harmonics";
}

TEST_F(Pedals, SpacePedalsAddTimeAndMotion) {
  auto room = run("reverb", {}, impulse(), 1.0);
  EXPECT_GT(rms(room, 0.05, 0.5), 1e-3) << "a tail after the dry impulse";
  // A chorus and a phaser turn a steady tone into one whose level moves.
  for (const char* key : {"chorus", "phaser"}) {
    auto out = run(key, {{"rate_hz", 2.0}, {"depth", 1.0}}, tone(1000, 0.2), 2.0);
    double lo = 1e9, hi = 0.0;
    // At 2 Hz these 1.4 s cover nearly three sweeps. Each 20 ms window holds about 20 cycles of
    // the tone, so the spread between lo and hi comes from the pedal and not from where a window
    // cuts the sine.
    for (double t = 0.5; t < 1.9; t += 0.02) {
      const double r = rms(out, t, t + 0.02);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    EXPECT_GT(db(hi / lo), 1.0) << key;
  }
}

TEST_F(Pedals, PitchShiftMovesAToneByItsSemitones) {
  for (double semis : {3.0, -5.0, 12.0, -12.0}) {
    auto out = run("pitchshift", {{"semitones", semis}}, tone(440, 0.3), 1.5);
    EXPECT_LT(component(out, 440.0, 0.5, 1.5), 0.01) << "the tone itself is gone";
    const double want = 440.0 * std::pow(2.0, semis / 12.0);
    const double cents = 1200.0 * std::log2(frequency(out, want, 0.5, 1.5) / want);
    EXPECT_NEAR(cents, 0.0, 5.0) << semis;
    double weakest = 1.0;  // a late shifter would leave holes
    // A steady 0.3 sine has an RMS of 0.212. The 0.15 floor allows for 10 ms windows that hold no
    // whole number of cycles (2.2 at 220 Hz) and still catches a gap.
    for (double t = 0.5; t < 1.49; t += 0.01) weakest = std::min(weakest, rms(out, t, t + 0.01));
    EXPECT_GT(weakest, 0.15) << semis;
  }
  // The last pitchshift of the loop is still loaded and is the only pedal in the rack, so the
  // rack's total has to equal this one slot's figure.
  EXPECT_EQ(chain_->vst().latency_samples(), chain_->vst().slot(0).panel()["latency_samples"].get<int>());
  EXPECT_GT(chain_->vst().latency_samples(), 0);
  EXPECT_EQ(chain_->latency_report()["bus_samples"].get<int>(), chain_->vst().latency_samples());
}

TEST_F(Pedals, PitchShiftDelaysByTheLatencyItReports) {
  // At 0 semitones the tone comes back whole, moved by the reported latency.
  auto out = run("pitchshift", {{"semitones", 0.0}}, tone(300, 0.3), 1.0);
  const int lat = chain_->vst().latency_samples();
  double err = 0.0, ref = 0.0;
  for (int k = 24000; k < 46000; ++k) {
    const double want = 0.3 * std::sin(2.0 * M_PI * 300.0 * (k - lat) / kSr);
    err += (out[k] - want) * (out[k] - want);
    ref += want * want;
  }
  // -20 dB allows an error of a tenth of the tone. A phase slip of 0.1 radian already causes that,
  // and with 160 samples per cycle at 300 Hz it is about 2.5 samples, so the reported latency must
  // fit closely.
  EXPECT_LT(db(std::sqrt(err / ref)), -20.0) << "latency " << lat;
}

}  // namespace
}  // namespace vk
