// The contract shared by the tone and dynamics units: tables, refusal of bad
// values, bypass and identity.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/eq3.hpp"
#include "dsp/saturation.hpp"

using namespace vk;

namespace {

// Checks what the tone and dynamics units have in common through Effect: their parameter tables,
// refusal of bad values, bypass, rebuilding after a restore or rate change, and finite output.
// make() turns a name into a unit with default settings, which lets the tests loop over rows of
// names. A name it does not list falls through to Saturation, so a new unit needs its own branch
// here as well as an entry in kUnits.
std::unique_ptr<Effect> make(const std::string& name) {
  if (name == "eq3") return std::make_unique<EQ3>();
  if (name == "compressor") return std::make_unique<Compressor>();
  if (name == "gate") return std::make_unique<NoiseGate>();
  if (name == "deesser") return std::make_unique<DeEsser>();
  return std::make_unique<Saturation>();
}

const char* kUnits[] = {"eq3", "compressor", "gate", "deesser", "saturation"};

}  // namespace

TEST(DspaUnits, TablesDescribeTheUnits) {
  struct Case {
    const char* name;
    const char* title;
    // A pending parameter still belongs to the table: the compressor's sidechain_external appears
    // in both lists.
    std::vector<std::string> pending;
    std::vector<std::string> params;
  } cases[] = {
      {"eq3",
       "EQ3",
       {},
       {"bypass", "hpf_on", "hpf_freq", "low_gain", "low_freq", "mid_gain", "mid_freq", "mid_q", "high_gain",
        "high_freq", "shelf_slope"}},
      {"compressor",
       "Compressor",
       {"sidechain_external"},
       {"bypass", "threshold_db", "ratio", "attack_ms", "release_ms", "knee_db", "makeup_db",
        "sidechain_external"}},
      {"gate",
       "Noise gate",
       {},
       {"bypass", "threshold_db", "depth_db", "attack_ms", "hold_ms", "release_ms", "hysteresis_db"}},
      {"deesser",
       "De-esser",
       {},
       {"bypass", "freq_hz", "bandwidth_oct", "threshold_db", "ratio", "mode", "attack_ms", "release_ms"}},
      {"saturation", "Saturation", {}, {"bypass", "drive_db", "curve", "mix", "output_db"}},
  };
  for (const Case& c : cases) {
    auto u = make(c.name);
    const GroupSpec& s = u->spec();
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.phase, "04");
    EXPECT_TRUE(s.implemented) << c.name;
    EXPECT_EQ(s.pending, c.pending);
    // Compares whole lists, so order counts as well as names.
    EXPECT_EQ(s.names(), c.params);
    EXPECT_EQ(u->latency_samples(), 0) << c.name;  // saturation is bypassed by default
    // Saturation is the one unit here that starts bypassed; the others must start engaged.
    EXPECT_EQ(u->get("bypass"), std::string(c.name) == "saturation");
  }
}

TEST(DspaUnits, MetaKeepsDeclaredNumbers) {
  EQ3 eq;
  // Comparing dumped text also fixes the order of the keys and the form of each number, which a
  // comparison of values would let slip.
  EXPECT_EQ(
      dump_json(eq.meta()["hpf_freq"]),
      "{\"min\": 20, \"max\": 300, \"default\": 80, \"unit\": \"Hz\", \"curve\": \"log\", \"label\": \"HPF "
      "FREQ\", \"type\": \"float\"}");
  EXPECT_EQ(dump_json(eq.meta()["mid_q"]["max"]), "10.0");
  // The table keeps the default as the declared 80, while the live value is a float and prints as
  // 80.0.
  EXPECT_EQ(dump_json(eq.get("hpf_freq")), "80.0");
  Compressor c;
  EXPECT_EQ(
      dump_json(c.meta()["ratio"]),
      "{\"min\": 1.0, \"max\": 20.0, \"default\": 3.0, \"unit\": \":1\", \"curve\": \"log\", \"label\": "
      "\"RATIO\", \"type\": \"float\"}");
  EXPECT_EQ(c.meta()["sidechain_external"]["label"], "EXT SC");
  NoiseGate g;
  EXPECT_EQ(dump_json(g.meta()["attack_ms"]["min"]), "0.05");
  EXPECT_EQ(g.meta()["hysteresis_db"]["label"], "HYST");
  DeEsser d;
  EXPECT_EQ(d.meta()["mode"]["values"], Json::array({"split", "broadband"}));
  EXPECT_EQ(d.meta()["bandwidth_oct"]["unit"], "oct");
  Saturation s;
  EXPECT_EQ(dump_json(s.meta()["mix"]),
            "{\"min\": 0.0, \"max\": 1.0, \"default\": 1.0, \"unit\": \"\", \"curve\": \"lin\", \"label\": "
            "\"MIX\", \"type\": \"float\"}");
  EXPECT_EQ(s.meta()["curve"]["values"], Json::array({"tanh", "softclip", "tube"}));
}

TEST(DspaUnits, OutOfRangeValuesAreRefusedNeverClamped) {
  // bad must be refused and edge accepted. Often edge is the very bound that bad crosses, as with
  // 19.999 against 20 for hpf_freq. Other rows cover type and spelling: the number 0 is no bool,
  // and Split is not split. NaN has its own row because every ordered comparison with it is false,
  // so a test for below minimum or above maximum would let it through.
  struct Case {
    const char* unit;
    const char* param;
    Json bad;
    Json edge;
  } cases[] = {
      {"eq3", "hpf_freq", 19.999, 20},
      {"eq3", "mid_gain", 18.0001, 18},
      {"eq3", "mid_q", 10.01, 10.0},
      {"eq3", "shelf_slope", 0.29, 0.3},
      {"compressor", "ratio", 0.99, 1.0},
      {"compressor", "knee_db", -0.5, 0},
      {"compressor", "makeup_db", 24.5, 24},
      {"gate", "attack_ms", 0.04, 0.05},
      {"gate", "hold_ms", 500.5, 500},
      {"gate", "depth_db", -1, 80},
      {"deesser", "freq_hz", 12001, 12000},
      {"deesser", "mode", "Split", "broadband"},
      {"saturation", "drive_db", 36.1, 36},
      {"saturation", "mix", 1.5, 0.0},
      {"saturation", "curve", "hard", "softclip"},
      {"saturation", "bypass", 0, false},
      {"compressor", "threshold_db", std::numeric_limits<double>::quiet_NaN(), -60},
  };
  for (const Case& c : cases) {
    auto u = make(c.unit);
    const Json before = u->get(c.param);
    try {
      u->set(c.param, c.bad);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << c.unit << "." << c.param << " accepted " << c.bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError") << c.unit << "." << c.param;
    }
    // A refused set must leave the old value in place; storing or clamping before the throw would
    // show here.
    EXPECT_EQ(u->get(c.param), before) << c.unit << "." << c.param;
    EXPECT_NO_THROW(u->set(c.param, c.edge)) << c.unit << "." << c.param;
  }
  EQ3 eq;
  // An unknown name is a KeyError, whereas a bad value for a known name is a ValueError.
  try {
    eq.set("gain", 1.0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "KeyError");
    EXPECT_STREQ(e.what(), "eq3: no parameter 'gain'");
  }
}

TEST(DspaUnits, BypassHandsBackTheSameBlock) {
  std::vector<float> x(128, 0.5f);
  for (const char* name : kUnits) {
    auto u = make(name);
    // Set explicitly because only saturation starts this way.
    u->set_bypass(true);
    Block in{x.data(), 128, 1};
    EXPECT_TRUE(same_block(u->run(in), in)) << name;
    EXPECT_EQ(u->latency_samples(), 0) << name;
    u->set_bypass(false);
    Block out = u->run(in);
    EXPECT_EQ(out.frames, 128) << name;
    EXPECT_EQ(out.channels, 1) << name;
  }
}

TEST(DspaUnits, RestoreMarkerAndRateChangeRebuildSettings) {
  EQ3 eq;
  eq.set("hpf_on", false);
  eq.restore_raw(Json{{"hpf_on", true}, {"mid_gain", 5.0}});
  // The marker takes the place of a parameter name and announces that several values changed at
  // once. Afterwards the active sections must reflect both restored values, while the low and high
  // shelves, left at their defaults, stay out.
  eq.on_param_change(RESTORE_MARKER);
  EXPECT_EQ(eq.active_sections(), (std::vector<std::string>{"hpf", "mid"}));
  const double a1_48 = eq.section(0).a1();
  eq.set_rate(96000.0, 256);
  eq.reset();
  EXPECT_EQ(eq.active_sections(), (std::vector<std::string>{"hpf", "mid"}));
  // Filter coefficients depend on cutoff divided by sample rate, so the same cutoff needs new ones
  // at 96 kHz. An unchanged a1 would mean the section was not rebuilt.
  EXPECT_NE(eq.section(0).a1(), a1_48);
  std::vector<float> x(256, 0.25f);
  EXPECT_EQ(eq.run(Block{x.data(), 256, 1}).frames, 256);
}

TEST(DspaUnits, FiniteOutputAtEveryLegalRate) {
  std::vector<float> noise(4096);
  unsigned s = 777;
  // A fixed seed makes the noise repeatable, and the unsigned product wraps by definition. The
  // shift leaves 24 bits, which a float holds exactly; dividing by 2^24 and subtracting 0.5 gives
  // values from -0.5 up to just below 0.5.
  for (float& v : noise) v = static_cast<float>((s = s * 1103515245u + 12345u) >> 8) / 16777216.0f - 0.5f;
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    std::vector<std::unique_ptr<Effect>> units;
    units.push_back(std::make_unique<EQ3>(sr));
    units.push_back(std::make_unique<Compressor>(sr));
    units.push_back(std::make_unique<NoiseGate>(sr));
    units.push_back(std::make_unique<DeEsser>(sr));
    units.push_back(std::make_unique<Saturation>(sr));
    // The indices follow the push order above: 0 is the EQ, 3 the de-esser, 4 the saturation.
    units[0]->set("high_freq", 16000);
    units[0]->set("high_gain", 18);
    units[3]->set("freq_hz", 12000);
    // Three octaves centred on 12 kHz would reach 12000 * 2^1.5, about 33.9 kHz, beyond half of
    // every rate tested except none below 67.9 kHz.
    units[3]->set("bandwidth_oct", 3.0);
    units[4]->set_bypass(false);
    units[4]->set("curve", "tube");
    for (auto& u : units) {
      u->set_rate(sr, 128);
      u->reset();
      for (int b = 0; b < 4096; b += 128) {
        Block out = u->run(Block{noise.data() + b, 128, 1});
        // Fatal, so one bad sample ends the test instead of reporting thousands that follow from
        // it.
        for (int k = 0; k < 128; ++k) ASSERT_TRUE(std::isfinite(out.data[k])) << u->name() << " at " << sr;
      }
    }
  }
}
