// The parameter tables of the time-based units, written out as the page and
// the manifest see them: every bound and default exactly as declared
// (whole numbers stay integers), units, curves, labels, enum values.

#include <gtest/gtest.h>

#include <memory>

#include "base/json.hpp"
#include "dsp/echo.hpp"
#include "dsp/modfx.hpp"
#include "dsp/reverb.hpp"
#include "dsp/stereo.hpp"
#include "fx_test_util.hpp"

using namespace vk;

namespace {

// Pins the parameter metadata of the time-based units against hand-written rows, then checks that
// each unit renders the same samples again after a reset. Both tests call tables(), which builds
// new units every time, so settings changed by one test never reach the other. Rows are matched to
// the metadata by position, which makes parameter order part of the check. Numbers are held as
// JSON text, because 20 and 20.0 are equal as numbers but differ as text.
struct Row {
  const char* name;
  const char* type;
  const char* min;
  const char* max;
  const char* def;
  const char* unit;
  const char* curve;
  const char* label;
  const char* values = nullptr;  // JSON list for enums
};

// Owns its unit, so a Table can be moved but not copied.
struct Table {
  std::unique_ptr<Effect> unit;
  const char* key;
  const char* title;
  std::vector<Row> rows;
};

// Tables are pushed one by one because a braced list of them would have to copy the unique_ptr.
// Rows must stay in the order in which the unit declares its parameters.
std::vector<Table> tables() {
  std::vector<Table> t;
  t.push_back({std::make_unique<Echo2>(),
               "echo",
               "Echo",
               {{"bypass", "bool", "null", "null", "false", "", "lin", "BYPASS"},
                {"mode", "enum", "null", "null", "\"ms\"", "", "lin", "MODE", R"(["ms","sync"])"},
                {"time_ms", "float", "20", "2000", "240", "ms", "log", "TIME"},
                {"division", "enum", "null", "null", "\"1/8D\"", "", "lin", "DIVISION",
                 R"(["1/1","1/2","1/4","1/8D","1/8","1/8T","1/16"])"},
                {"bpm", "float", "40", "240", "120", "BPM", "lin", "BPM"},
                {"feedback", "float", "0.0", "0.95", "0.32", "", "lin", "FEEDBACK"},
                {"mix", "float", "0.0", "1.0", "0.4", "", "lin", "MIX"},
                {"damping_hz", "float", "1000", "20000", "8000", "Hz", "log", "DAMPING"},
                {"ping_pong", "bool", "null", "null", "false", "", "lin", "PING PONG"}}});
  t.push_back({std::make_unique<Reverb2>(),
               "reverb",
               "Reverb",
               {{"bypass", "bool", "null", "null", "false", "", "lin", "BYPASS"},
                {"room_size", "float", "0.0", "1.0", "0.82", "", "lin", "ROOM"},
                {"damping", "float", "0.0", "1.0", "0.45", "", "lin", "DAMP"},
                {"pre_delay_ms", "float", "0", "200", "20", "ms", "lin", "PRE-DELAY"},
                {"width", "float", "0.0", "1.0", "1.0", "", "lin", "WIDTH"},
                {"wet", "float", "0.0", "1.0", "0.12", "", "lin", "WET"},
                {"dry", "float", "0.0", "1.0", "1.0", "", "lin", "DRY"},
                {"freeze", "bool", "null", "null", "false", "", "lin", "FREEZE"}}});
  t.push_back({std::make_unique<Chorus>(),
               "chorus",
               "Chorus",
               {{"bypass", "bool", "null", "null", "true", "", "lin", "BYPASS"},
                {"rate_hz", "float", "0.05", "8.0", "0.8", "Hz", "log", "RATE"},
                {"depth_ms", "float", "0.0", "20.0", "4.0", "ms", "lin", "DEPTH"},
                {"base_delay_ms", "float", "5.0", "40.0", "18.0", "ms", "lin", "DELAY"},
                {"voices", "int", "1", "4", "2", "count", "lin", "VOICES"},
                {"stereo_spread", "float", "0.0", "1.0", "0.7", "", "lin", "SPREAD"},
                {"mix", "float", "0.0", "1.0", "0.3", "", "lin", "MIX"}}});
  t.push_back({std::make_unique<Flanger>(),
               "flanger",
               "Flanger",
               {{"bypass", "bool", "null", "null", "true", "", "lin", "BYPASS"},
                {"rate_hz", "float", "0.05", "8.0", "0.25", "Hz", "log", "RATE"},
                {"depth_ms", "float", "0.0", "10.0", "3.0", "ms", "lin", "DEPTH"},
                {"base_delay_ms", "float", "0.5", "10.0", "1.0", "ms", "lin", "DELAY"},
                {"feedback", "float", "-0.95", "0.95", "0.6", "", "lin", "FEEDBACK"},
                {"mix", "float", "0.0", "1.0", "0.4", "", "lin", "MIX"}}});
  t.push_back({std::make_unique<Doubler>(),
               "doubler",
               "Doubler",
               {{"bypass", "bool", "null", "null", "true", "", "lin", "BYPASS"},
                {"delay_ms", "float", "8.0", "60.0", "22.0", "ms", "lin", "DELAY"},
                {"detune_cents", "float", "0.0", "30.0", "9.0", "cents", "lin", "DETUNE"},
                {"timing_jitter_ms", "float", "0.0", "15.0", "6.0", "ms", "lin", "JITTER"},
                {"spread", "float", "0.0", "1.0", "0.8", "", "lin", "SPREAD"},
                {"mix", "float", "0.0", "1.0", "0.35", "", "lin", "MIX"}}});
  t.push_back({std::make_unique<Widener>(),
               "widener",
               "Stereo widener",
               {{"bypass", "bool", "null", "null", "true", "", "lin", "BYPASS"},
                {"width", "float", "0.0", "2.0", "1.3", "", "lin", "WIDTH"},
                {"bass_mono_below_hz", "float", "0", "500", "150", "Hz", "log", "BASS MONO"}}});
  return t;
}

}  // namespace

TEST(DspbTables, EveryParameterAsDeclared) {
  for (const Table& t : tables()) {
    const GroupSpec& spec = t.unit->spec();
    EXPECT_EQ(spec.name, t.key);
    EXPECT_EQ(spec.title, t.title);
    EXPECT_EQ(spec.phase, "05") << t.key;
    EXPECT_TRUE(spec.pending.empty()) << t.key;
    EXPECT_TRUE(spec.implemented) << t.key;
    // Fatal, unlike the checks around it: the loop below indexes rows by position, so a differing
    // count would pair rows with the wrong parameters or read past the end.
    ASSERT_EQ(spec.params.size(), t.rows.size()) << t.key;
    // One local object supplies both begin and end, so the two iterators belong together.
    const Json meta = t.unit->meta();
    std::size_t i = 0;
    // This needs an object that keeps declaration order. Sorted keys would put echo's bpm before
    // bypass and fail the name check on the first row.
    for (auto it = meta.begin(); it != meta.end(); ++it, ++i) {
      const Row& r = t.rows[i];
      const Json& m = it.value();
      const std::string where = std::string(t.key) + "." + r.name;
      EXPECT_EQ(it.key(), r.name) << where;
      EXPECT_EQ(m["type"], r.type) << where;
      // Compared as text so the declared form counts: echo's time_ms has the bound 20 while its
      // feedback has 0.0. Bool and enum rows expect null for both bounds.
      EXPECT_EQ(dump_json(m["min"]), r.min) << where;
      EXPECT_EQ(dump_json(m["max"]), r.max) << where;
      EXPECT_EQ(dump_json(m["default"]), r.def) << where;
      EXPECT_EQ(m["unit"], r.unit) << where;
      EXPECT_EQ(m["curve"], r.curve) << where;
      EXPECT_EQ(m["label"], r.label) << where;
      // A null values field marks a parameter that is not an enum, and then the key must be
      // absent, not merely empty.
      if (r.values) {
        EXPECT_EQ(m["values"], parse_json(r.values)) << where;
      } else {
        EXPECT_FALSE(m.contains("values")) << where;
      }
    }
    // Fresh values: a float declared with a whole-number default holds a float.
    for (const Param& p : spec.params) {
      // Skips bools, enums and the integer voices of the chorus. For the rest the live value is
      // tested, not the table: echo's time_ms is declared as 240 but must be held as a float.
      if (p.type != "float") continue;
      EXPECT_TRUE(t.unit->get(p.name).is_number_float()) << t.key << "." << p.name;
    }
  }
}

TEST(DspbUnits, RendersFromResetAreByteIdentical) {
  // Every unit engaged, with its time-varying parts moving (LFOs, sweeps,
  // damping, feedback), stereo in so every line is used.
  const test::Signal x = test::noise(48000, 2);
  for (Table& t : tables()) {
    Effect& fx = *t.unit;
    // Four of the six units are bypassed by default and would otherwise not process the noise at
    // all.
    fx.set_bypass(false);
    // The key is a const char pointer, so it is compared as a std::string; a plain comparison with
    // the literal would compare addresses.
    if (t.key == std::string("echo")) fx.set("ping_pong", true);
    // 48000 frames make exactly 375 blocks of 128, so neither render ends on a short block.
    const test::Signal a = test::render(fx, x, 128);
    // Any delay line, filter memory or modulation phase that reset() misses carries over from the
    // first render and makes the second one differ.
    fx.reset();
    const test::Signal b = test::render(fx, x, 128);
    // Exact equality with no tolerance. A NaN would fail here too, being unequal to itself, but
    // matching infinities would pass, hence the separate finite check.
    EXPECT_EQ(a.data, b.data) << t.key;
    EXPECT_TRUE(test::all_finite(a)) << t.key;
  }
}
