/*
 * Checks how an Effect guards its parameters, using a small effect with one parameter of each
 * type. A value given to set is checked against the declared type and range, converted to that
 * type, stored, and then announced through on_param_change; a refused value must leave both the
 * state and the list of announcements as they were. load_state adds rules about names on top of
 * that, and the last tests check that run picks between process and on_bypassed. Expected failures
 * are compared word for word, so changing a message means changing the tables here.
 */
#include "base/param.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.hpp"

using namespace vk;

namespace {

// The order matters to the tests: state() lists the parameters in this order, and estr(3) reads
// scale by its position counted from zero. Limits are declared both as whole numbers and as
// fractions because messages repeat them as written.
const GroupSpec& test_spec() {
  static const GroupSpec spec{"toy",
                              "Toy",
                              {p_bool("bypass", false, "BYPASS"), p_float("threshold_db", -18, -60, 0, "dB"),
                               p_int("size", 64, 1, 128, "samples"),
                               p_enum("scale", "major", {"major", "minor"}), p_float("mix", 0.5, 0.0, 1.0)},
                              {},
                              "03",
                              true};
  return spec;
}

// Records which hooks ran. process returns its block untouched, so a test of run sees only what
// run itself does.
class Toy : public Effect {
 public:
  Toy() : Effect(test_spec()) {}
  void on_param_change(std::string_view name) noexcept override { changes.emplace_back(name); }
  Block process(Block b) noexcept override {
    ++processed;
    return b;
  }
  void on_bypassed(Block) noexcept override { ++bypassed; }
  std::vector<std::string> changes;
  int processed = 0, bypassed = 0;
};

// Joins the kind and the text so that one comparison covers both. An exception that is not an
// Error passes through and fails the test, and the closing text makes a call that wrongly succeeds
// stand out in the comparison.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  return "no failure";
}

}  // namespace

TEST(Param, MetaKeepsDeclaredNumbersAndOrder) {
  Param p = p_float("threshold_db", -18, -60, 0, "dB");
  // Whole limits stay whole, so -60 is not written as -60.0. The label is made from the name, in
  // capitals and with underscores turned into spaces, when none is given.
  EXPECT_EQ(dump_json(p.meta()),
            "{\"min\": -60, \"max\": 0, \"default\": -18, \"unit\": \"dB\", \"curve\": \"lin\", "
            "\"label\": \"THRESHOLD DB\", \"type\": \"float\"}");
  Param e = p_enum("scale", "major", {"major", "minor"});
  EXPECT_EQ(e.meta()["values"], Json::array({"major", "minor"}));
  EXPECT_TRUE(e.meta()["min"].is_null());
  EXPECT_EQ(p_float("release_ms", 60, 1, 500).label, "RELEASE MS");
}

TEST(Param, CoercionTable) {
  Toy t;
  struct Case {
    const char* param;
    Json value;
    const char* expect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Booleans and numbers never stand in for each other: 1 is refused for bypass and true for size.
  // Limits appear as declared, so the maximum reads 0 for threshold_db but 1.0 for mix. The huge
  // values check that the range test happens before any narrowing: 18446744073709551616 is 2 to
  // the power 64, too large for a 64-bit integer, so the parser delivers a double, and it must
  // still be reported as above 128.
  const Case cases[] = {
      {"bypass", 1, "ValueError: bypass: expected a bool, got 1 (int)"},
      {"bypass", 0, "ValueError: bypass: expected a bool, got 0 (int)"},
      {"bypass", "yes", "ValueError: bypass: expected a bool, got 'yes' (str)"},
      {"scale", "Major", "ValueError: scale: 'Major' is not one of ['major', 'minor']"},
      {"scale", 3, "ValueError: scale: 3 is not one of ['major', 'minor']"},
      {"threshold_db", true, "ValueError: threshold_db: expected a number, got True"},
      {"threshold_db", "loud", "ValueError: threshold_db: expected a number, got 'loud'"},
      {"threshold_db", nullptr, "ValueError: threshold_db: expected a number, got None"},
      {"threshold_db", nan, "ValueError: threshold_db: nan is not finite"},
      {"threshold_db", inf, "ValueError: threshold_db: inf is not finite"},
      {"threshold_db", -inf, "ValueError: threshold_db: -inf is not finite"},
      {"threshold_db", 30,
       "ValueError: threshold_db: 30.0 is above the frozen maximum 0 (02-BAR.md section 3) -- values are "
       "refused, never clamped"},
      {"threshold_db", -60.000001,
       "ValueError: threshold_db: -60.000001 is below the frozen minimum -60 (02-BAR.md section 3) -- "
       "values are refused, never clamped"},
      {"size", 64.5, "ValueError: size: 64.5 is not an integer"},
      {"size", nan, "ValueError: size: nan is not an integer"},
      {"size", "64", "ValueError: size: expected an int, got '64'"},
      {"size", true, "ValueError: size: expected a number, got True"},
      {"size", 129,
       "ValueError: size: 129 is above the frozen maximum 128 (02-BAR.md section 3) -- values are refused, "
       "never clamped"},
      // Whole numbers beyond 64 bits are named as given, on the right side.
      {"size", 1e308,
       "ValueError: size: 1e+308 is above the frozen maximum 128 (02-BAR.md section 3) -- values are "
       "refused, "
       "never clamped"},
      {"size", -1e300,
       "ValueError: size: -1e+300 is below the frozen minimum 1 (02-BAR.md section 3) -- values are refused, "
       "never clamped"},
      {"size", 9223372036854775808ULL,
       "ValueError: size: 9223372036854775808 is above the frozen maximum 128 (02-BAR.md section 3) -- "
       "values "
       "are refused, never clamped"},
      {"size", parse_json("18446744073709551616"),
       "ValueError: size: 1.8446744073709552e+19 is above the frozen maximum 128 (02-BAR.md section 3) -- "
       "values are refused, never clamped"},
      {"size", 9223372036854775807LL,
       "ValueError: size: 9223372036854775807 is above the frozen maximum 128 (02-BAR.md section 3) -- "
       "values "
       "are refused, never clamped"},
      {"size", std::numeric_limits<std::int64_t>::min(),
       "ValueError: size: -9223372036854775808 is below the frozen minimum 1 (02-BAR.md section 3) -- values "
       "are refused, never clamped"},
      {"size", 9.223372036854775807e18,
       "ValueError: size: 9.223372036854776e+18 is above the frozen maximum 128 (02-BAR.md section 3) -- "
       "values are refused, never clamped"},
      {"mix", 1.0000001,
       "ValueError: mix: 1.0000001 is above the frozen maximum 1.0 (02-BAR.md section 3) -- values are "
       "refused, never clamped"},
      {"nope", 1, "KeyError: toy: no parameter 'nope'"},
  };
  // All cases share one Toy, which works because no refused write may change it.
  for (const auto& c : cases) {
    Json before = t.state();
    size_t changes = t.changes.size();
    EXPECT_EQ(message_of([&] { t.set(c.param, c.value); }), c.expect);
    EXPECT_EQ(t.state(), before) << c.expect;
    EXPECT_EQ(t.changes.size(), changes) << "a refused write must not call the hook";
  }
  EXPECT_EQ(message_of([&] { t.get("nope"); }), "KeyError: toy: no parameter 'nope'");
}

TEST(Param, AcceptedValuesLandCoerced) {
  Toy t;
  // The whole number -60 sits exactly on the minimum. Limits are inclusive, and the stored value
  // becomes a float.
  Json landed = t.set("threshold_db", 1 - 61);
  EXPECT_TRUE(landed.is_number_float());
  EXPECT_EQ(landed.get<double>(), -60.0);
  EXPECT_EQ(t.set("threshold_db", 0).get<double>(), 0.0);
  // A float is accepted for an int parameter when it has no fraction, and lands as an integer;
  // 64.5 is refused in the table above.
  Json sz = t.set("size", 64.0);
  EXPECT_TRUE(sz.is_number_integer());
  EXPECT_EQ(sz.get<int>(), 64);
  EXPECT_EQ(t.set("size", 128), Json(128));
  EXPECT_EQ(t.set("scale", "minor"), Json("minor"));
  EXPECT_EQ(t.estr(3), "minor");
  // The hook runs once for each accepted write, in call order.
  EXPECT_EQ(t.changes, (std::vector<std::string>{"threshold_db", "threshold_db", "size", "size", "scale"}));
  // A float holding a whole number serialises with a fraction.
  EXPECT_EQ(dump_json(t.state()["threshold_db"]), "0.0");
  EXPECT_TRUE(t.get("mix").is_number_float());
}

TEST(Param, StateIsInDeclaredOrder) {
  Toy t;
  // Written in the reverse of the declared order, to show that the order of writes does not reach
  // the state.
  t.set("mix", 0.25);
  t.set("bypass", true);
  std::vector<std::string> keys;
  Json s = t.state();
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bypass", "threshold_db", "size", "scale", "mix"}));
}

TEST(Param, LoadStateRules) {
  Toy t;
  Json before = t.state();
  EXPECT_EQ(message_of([&] { t.load_state(Json::array()); }),
            "ValueError: toy: state must be a dict, got list");
  // Names are checked before anything is stored: mix is valid here, yet it keeps its old value.
  // Both lists in the message are sorted, unlike state(), so "aa" comes before "zz" although it
  // was given second.
  EXPECT_EQ(message_of([&] {
              t.load_state({{"mix", 0.1}, {"zz", 1}, {"aa", 2}}, false);
            }),
            "KeyError: toy: unknown parameter(s) ['aa', 'zz']; known: ['bypass', 'mix', 'scale', 'size', "
            "'threshold_db']");
  EXPECT_EQ(t.state(), before);
  // With true as the second argument, the state must name every parameter, and the ones left out
  // are listed.
  EXPECT_EQ(message_of([&] {
              t.load_state({{"mix", 0.1}}, true);
            }),
            "KeyError: toy: missing parameter(s) ['bypass', 'scale', 'size', 'threshold_db']");
  EXPECT_EQ(t.state(), before);
  // Without that demand, a partial state is accepted and parameters it does not mention keep their
  // values, so size is still 64.
  t.load_state({{"mix", 0.1}}, false);
  EXPECT_EQ(t.get("mix").get<double>(), 0.1);
  EXPECT_EQ(t.get("size"), Json(64));
  // The second declared parameter fails: the first keeps its new value.
  EXPECT_THROW(t.load_state({{"bypass", true}, {"threshold_db", 5}}, false), ValueError);
  // So a failed load is undone for wrong names but not for wrong values, which are found one
  // parameter at a time.
  EXPECT_TRUE(t.bypass());
}

TEST(Effect, BypassedRunHandsBackTheSameBlock) {
  Toy t;
  float samples[4] = {1, 2, 3, 4};
  // The block points at the array above: four frames of one channel.
  Block b{samples, 4, 1};
  EXPECT_TRUE(same_block(t.run(b), b));
  EXPECT_EQ(t.processed, 1);
  t.set_bypass(true);
  // While bypassed, run calls on_bypassed in place of process, so one counter moves and the other
  // stays at 1.
  Block out = t.run(b);
  EXPECT_TRUE(same_block(out, b));
  EXPECT_EQ(t.bypassed, 1);
  EXPECT_EQ(t.processed, 1);
}

TEST(Effect, UnitWithoutBypassRefusesTheWriter) {
  static const GroupSpec spec{"nob", "", {p_float("x", 1, 0, 2)}};
  Effect p(spec);
  // Reading the bypass of a group that declares none gives false, while writing it is an error.
  EXPECT_FALSE(p.bypass());
  EXPECT_EQ(message_of([&] { p.set_bypass(true); }), "KeyError: nob: no parameter 'bypass'");
}
