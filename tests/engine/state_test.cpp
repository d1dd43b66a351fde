/*
 * Checks the chain's state document: what state() writes, what load_state() and from_state()
 * accept, and how presets carry it to disk and back. The refusal tests share one pattern: take a
 * snapshot, attempt a load that must fail, then compare the whole state, so a half-applied
 * document is caught in whichever unit it lands. Failures are compared as text that begins with
 * the error's kind. The preset tests point the user's configuration folder at a temporary one
 * first, since a user preset hides a shipped one of the same name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/paths.hpp"
#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;
namespace fs = std::filesystem;

TEST(State, DocumentShape) {
  auto c = Chain::boot_chain();
  Json s = c->state();
  std::vector<std::string> top, effects;
  // Keys are gathered in iteration order, so the comparisons below fix the order of the sections
  // and units as well as their names.
  for (auto it = s.begin(); it != s.end(); ++it) top.push_back(it.key());
  for (auto it = s["effects"].begin(); it != s["effects"].end(); ++it) effects.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"schema", "effects", "source", "vst"}));
  EXPECT_EQ(effects, UNIT_KEYS);
  EXPECT_EQ(s["source"], Json::parse(R"({"enabled": false, "gain": 1.0})"));
  ASSERT_EQ(s["vst"]["slots"].size(), 4u);
  EXPECT_EQ(
      s["vst"]["slots"][0],
      Json::parse(
          R"({"bypass": false, "mix": 1.0, "plugin_path": "", "label": "SLOT 1", "plugin_params": {}})"));
  EXPECT_EQ(s["effects"]["engine"]["samplerate"], Json(48000.0));
}

// Both values differ from the boot state, so a load that did nothing would not pass. from_state()
// takes the document itself or the to_json() result wrapped in a Json value.
TEST(State, RoundTripsThroughAFreshChain) {
  auto a = Chain::boot_chain();
  a->set("reverb", "wet", 0.42);
  a->set("engine", "input_mode", "sum");
  auto b = Chain::from_state(a->state());
  EXPECT_EQ(b->state(), a->state());
  auto t = Chain::from_state(Json(a->to_json()));
  EXPECT_EQ(t->state(), a->state());
}

TEST(State, FailedLoadLeavesEveryUnitAsBefore) {
  auto c = Chain::boot_chain();
  Json before = c->state();
  // eq3 comes before reverb in registry order: its valid change must be undone.
  Json bad = Json::parse(R"({"effects": {"eq3": {"bypass": true}, "reverb": {"wet": 5.0}}})");
  EXPECT_THROW(c->load_state(bad), ValueError);
  EXPECT_EQ(c->state(), before);
}

TEST(State, ARefusedSourceOrSlotSectionLeavesEveryUnitAsBefore) {
  // The units come first in the document; a refusal in the sections after
  // them used to leave their new values in place (and a slot's new label).
  auto c = Chain::boot_chain();
  const Json before = c->state();
  struct Case {
    const char* doc;
    bool strict;
    const char* expect;  // the start of the failure
  };
  // Each document first changes the reverb validly and then fails in a later section. In the
  // third, slot 0 is fine and slot 1 has a valid label before the refused mix of 7, so the label
  // must be undone too. The misspelt "gian" and the unknown slot key are refused in strict mode.
  const Case cases[] = {
      {R"({"effects": {"reverb": {"wet": 0.3}}, "source": {"gain": "loud"}})", false, "ValueError: gain: "},
      {R"({"effects": {"reverb": {"wet": 0.3}}, "source": {"gian": 1.0}})", true, "KeyError: "},
      {R"({"effects": {"reverb": {"wet": 0.3}}, "vst": {"slots": [{}, {"label": "MINE", "mix": 7}]}})", false,
       "ValueError: "},
      {R"({"effects": {"reverb": {"wet": 0.3}}, "vst": {"slots": [{"label": "MINE", "pluo_max_bpm": 200}]}})",
       true, "KeyError: "},
      {R"({"effects": {"reverb": {"wet": 0.3}}, "vst": {"slots": [3]}})", false, "ValueError: "},
  };
  for (const auto& cs : cases) {
    Json doc = Json::parse(cs.doc);
    // Strict mode wants every unit present. Without this fill-in the load would stop at the
    // missing units, also with a KeyError, and the check would pass without reaching the source or
    // slot section.
    if (cs.strict) doc["effects"] = before["effects"], doc["effects"]["reverb"]["wet"] = 0.3;
    const std::string failure = failure_of([&] { c->load_state(doc, cs.strict); });
    EXPECT_EQ(failure.rfind(cs.expect, 0), 0u) << cs.doc << " -> " << failure;
    EXPECT_EQ(c->state(), before) << cs.doc;
  }
}

TEST(State, RefusalsBeforeAnythingChanges) {
  auto c = Chain::boot_chain();
  Json before = c->state();
  struct Case {
    const char* doc;
    const char* expect;
  };
  // A null "effects" counts as a missing one. Unknown units are reported together and sorted, so
  // "fuzz" and "amp" come out as 'amp', 'fuzz'.
  const Case cases[] = {
      {R"({"schema": 2, "effects": {"reverb": {"wet": 0.2}}})", "ValueError: state schema 2 != 1"},
      {R"({"schema": 1})", "KeyError: state has no 'effects' section"},
      {R"({"effects": null})", "KeyError: state has no 'effects' section"},
      {R"({"effects": {"reverb": {"wet": 0.2}, "fuzz": {}, "amp": {}}})",
       "KeyError: unknown unit(s) ['amp', 'fuzz']; known: ['adaptive', 'autotune', 'chorus', 'compressor', "
       "'deesser', 'doubler', 'echo', 'engine', 'eq3', 'flanger', 'gate', 'reverb', 'saturation', 'widener', "
       "'yin']"},
      {R"([1, 2])", "ValueError: state must be a dict/JSON, got list"},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(failure_of([&] { c->load_state(Json::parse(cs.doc)); }), cs.expect);
    EXPECT_EQ(c->state(), before) << cs.doc;
  }
  // The same partial document is accepted without strict mode, as the next test shows; strict mode
  // asks for the full set of units.
  EXPECT_EQ(failure_of([&] {
              c->load_state(Json::parse(R"({"effects": {"reverb": {"wet": 0.2}}})"), true);
            }).rfind("KeyError: missing unit(s) ['adaptive', 'autotune',", 0),
            0u);
  EXPECT_EQ(c->state(), before);
}

TEST(State, PartialAndExtraKeys) {
  auto c = Chain::boot_chain();
  Json before = c->state();
  c->load_state(Json::parse(R"({"effects": {"reverb": {"wet": 0.2}}, "meta": {"title": "x"}})"));
  Json after = c->state();
  // The expected state is the snapshot with this one value edited, so a change anywhere else
  // fails. "meta" is accepted on load but does not appear in state().
  before["effects"]["reverb"]["wet"] = 0.2;
  EXPECT_EQ(after, before);
}

// A new rate in the engine section has to reach the limiter, the analysis, the delay lines and the
// units, not just the chain's own figure.
TEST(State, EngineRateInTheStateReratesTheChain) {
  auto c = Chain::boot_chain();
  c->set("reverb", "bypass", true);
  c->load_state(Json::parse(R"({"effects": {"engine": {"samplerate": 44100}}})"));
  EXPECT_EQ(c->sr(), 44100.0);
  EXPECT_EQ(c->limiter().sr(), 44100.0);
  EXPECT_EQ(c->analysis().sr(), 44100.0);
  // 11025 samples are a quarter of a second at 44100 Hz, so the line was resized for the new rate.
  EXPECT_EQ(c->compensation_line(1).max_delay(), 11025);
  EXPECT_EQ(c->unit("reverb").sr(), 44100.0);
  auto f =
      Chain::from_state(Json::parse(R"({"effects": {"engine": {"samplerate": 96000, "blocksize": 256}}})"));
  EXPECT_EQ(f->sr(), 96000.0);
  EXPECT_EQ(f->blocksize(), 256);
}

// The document asks for bypass off, but removal outranks it: the load succeeds and the unit stays
// bypassed.
TEST(State, RemovedAutotuneStaysBypassedThroughALoad) {
  auto c = Chain::boot_chain();
  c->remove_autotune();
  c->load_state(Json::parse(R"({"effects": {"autotune": {"bypass": false}}})"));
  EXPECT_EQ(c->get("autotune", "bypass"), Json(true));
}

// Gives each test an empty user preset folder by redirecting XDG_CONFIG_HOME, so presets of the
// person running the tests are neither read nor overwritten.
class PresetFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vk-presets-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The old value is copied before setenv can invalidate it. An empty `old_` stands for "was not
    // set" and makes TearDown() unset the variable.
    old_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty())
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_;
};

TEST_F(PresetFolders, ShippedPresetsLoadStrictly) {
  for (const char* name : {"boot", "ktv", "monitor-safe", "tolvo-rock", "tolvo-pop"}) {
    fs::path p = presets_dir() / (std::string(name) + ".json");
    ASSERT_TRUE(fs::exists(p)) << p;
    std::ifstream in(p);
    Json doc = Json::parse(in);
    // A new chain for each preset keeps one load from hiding a failure in the next.
    auto c = Chain::boot_chain();
    EXPECT_NO_THROW(c->load_state(doc, true)) << name;
    ASSERT_TRUE(doc.contains("meta")) << name;
    for (const char* k : {"title", "inspired_by", "why", "disclaimer", "kind"})
      EXPECT_TRUE(doc["meta"].contains(k)) << name << " " << k;
  }
  // boot is the parameter defaults.
  EXPECT_EQ(Chain::load_preset("boot")->state(), Chain::boot_chain()->state());
}

// The preset is saved under the name of a shipped one. From then on "ktv" resolves to the user's
// file, while "monitor-safe", which the user folder lacks, still resolves to the shipped one.
TEST_F(PresetFolders, SaveFormatAndUserShadowing) {
  auto c = Chain::boot_chain();
  c->set("reverb", "wet", 0.33);
  fs::path p = c->save_preset(presets_user_dir() / "ktv.json");
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 16), "{\n  \"schema\": 1,");
  EXPECT_EQ(text.back(), '\n');
  // Together with the line above, this demands exactly one newline at the end.
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(Chain::preset_path("ktv"), presets_user_dir() / "ktv.json");
  EXPECT_EQ(Chain::load_preset("ktv")->get("reverb", "wet"), Json(0.33));
  EXPECT_EQ(Chain::preset_path("monitor-safe"), presets_dir() / "monitor-safe.json");
}

TEST_F(PresetFolders, SavingReplacesAPresetWholeOrLeavesItAsItWas) {
  const fs::path folder = presets_user_dir();
  auto c = Chain::boot_chain();
  c->set("reverb", "wet", 0.2);
  c->save_preset(folder / "ktv.json");
  c->set("reverb", "wet", 0.4);
  c->save_preset(folder / "ktv.json");
  EXPECT_EQ(Chain::load_preset("ktv")->get("reverb", "wet"), Json(0.4));
  // A target that cannot be replaced: the system's kind, the folder as it was.
  fs::create_directories(folder / "taken.json" / "inside");
  // The target is a folder with something in it, so a file cannot be put in its place.
  const std::string failure = failure_of([&] { c->save_preset(folder / "taken.json"); });
  EXPECT_EQ(failure.substr(0, failure.find(':')), "IsADirectoryError") << failure;
  EXPECT_NE(failure.find("taken.json"), std::string::npos) << failure;
  EXPECT_TRUE(fs::is_directory(folder / "taken.json" / "inside"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Directory order is unspecified, hence the sort. Comparing the full list of names also catches
  // a temporary under any name.
  EXPECT_EQ(names, (std::vector<std::string>{"ktv.json", "taken.json"})) << "no temporary is left behind";
}

// When neither folder has the preset, the message names the path in the shipped folder. A file
// that exists but does not parse must be named too, so the user can find it.
TEST_F(PresetFolders, MissingAndMalformedPresetsNameTheFile) {
  EXPECT_EQ(failure_of([] { Chain::load_preset("nothing-here"); }),
            "FileNotFoundError: no preset at " + (presets_dir() / "nothing-here.json").string());
  fs::create_directories(presets_user_dir());
  std::ofstream(presets_user_dir() / "broken.json") << "{ not json";
  std::string msg = failure_of([] { Chain::load_preset("broken"); });
  EXPECT_NE(msg.find("broken.json"), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("ValueError", 0), 0u) << msg;
}
