// What the chain does with input nobody should send it: rates and block sizes
// out of range and runaway nesting in preset files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;
namespace fs = std::filesystem;

namespace {

// Shared ending of the range errors. The not-a-number case does not carry it, because that value
// is refused as not finite and not as out of range.
constexpr const char* kTail = " (02-BAR.md section 3) -- values are refused, never clamped";

// Gives each test its own directory under the system's temporary path and deletes it afterwards.
// The process id and the test name are both in the directory name, so tests running side by side
// in several processes do not share files.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vk-hostile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

// Depth 3 gives "[[[]]]": valid JSON whose only peculiarity is its nesting.
std::string deep_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(Geometry, OutOfRangeRatesAndBlockSizesAreRefusedBeforeAnythingIsSized) {
  struct Case {
    double rate;
    int bs;
    std::string expect;
  };
  // NaN needs a case of its own because every ordered comparison with it is false, so a plain
  // below-or-above test would not catch it.
  const Case cases[] = {
      {-48000, 128,
       std::string("ValueError: samplerate: -48000.0 is below the frozen minimum 44100") + kTail},
      {1e9, 128,
       std::string("ValueError: samplerate: 1000000000.0 is above the frozen maximum 96000") + kTail},
      {0, 128, std::string("ValueError: samplerate: 0.0 is below the frozen minimum 44100") + kTail},
      {std::numeric_limits<double>::quiet_NaN(), 128, "ValueError: samplerate: nan is not finite"},
      {48000, -1, std::string("ValueError: blocksize: -1 is below the frozen minimum 32") + kTail},
      {48000, 0, std::string("ValueError: blocksize: 0 is below the frozen minimum 32") + kTail},
      {48000, 1 << 30,
       std::string("ValueError: blocksize: 1073741824 is above the frozen maximum 1024") + kTail},
  };
  for (const auto& c : cases) {
    // The constructor and boot_chain must refuse with the same text, so callers see one message
    // whichever way they build a chain.
    EXPECT_EQ(failure_of([&] { Chain chain(c.rate, c.bs); }), c.expect);
    EXPECT_EQ(failure_of([&] { Chain::boot_chain(c.rate, c.bs); }), c.expect);
  }
  // The lower limits are inclusive: exactly 44100 and 32 are accepted.
  EXPECT_EQ(failure_of([] { Chain chain(44100, 32); }), "no failure");
}

TEST_F(ScratchDir, AStateOrPresetWithAnOutOfRangeRateIsRefusedWithTheParametersText) {
  struct Case {
    std::string engine;
    std::string expect;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. The message must
  // show it whole and call it too large, which a value wrapped to negative would not do.
  const Case cases[] = {
      {R"({"samplerate": -48000})",
       std::string("ValueError: samplerate: -48000.0 is below the frozen minimum 44100") + kTail},
      {R"({"samplerate": 1e9})",
       std::string("ValueError: samplerate: 1000000000.0 is above the frozen maximum 96000") + kTail},
      {R"({"blocksize": -1})",
       std::string("ValueError: blocksize: -1 is below the frozen minimum 32") + kTail},
      {R"({"blocksize": 9223372036854775808})",
       std::string("ValueError: blocksize: 9223372036854775808 is above the frozen maximum 1024") + kTail},
      {R"({"blocksize": 1e308})",
       std::string("ValueError: blocksize: 1e+308 is above the frozen maximum 1024") + kTail},
  };
  for (const auto& c : cases) {
    const std::string doc = R"({"effects": {"engine": )" + c.engine + "}}";
    EXPECT_EQ(failure_of([&] { Chain::from_state(parse_json(doc)); }), c.expect);
    fs::path p = write("odd.json", doc);
    // substr(12) drops the leading "ValueError: ", which is 12 characters long, because
    // load_preset puts "preset" and the path between the kind and the parameter's text.
    EXPECT_EQ(failure_of([&] { Chain::load_preset(p.string()); }),
              "ValueError: preset " + p.string() + ": " + c.expect.substr(12));
    // On a chain that already exists the engine refuses it and nothing changes.
    auto chain = Chain::boot_chain();
    EXPECT_EQ(failure_of([&] { chain->load_state(parse_json(doc)); }), c.expect);
    EXPECT_EQ(chain->sr(), 48000.0);
    EXPECT_EQ(chain->blocksize(), 128);
  }
}

TEST_F(ScratchDir, RunawayNestingInAPresetIsAValueErrorNotACrash) {
  const std::string deep = deep_lists(50000);  // 100 KB
  // Buries the same nesting inside a parameter value, so the depth limit is tested below the top
  // level as well as on the document itself.
  const std::string inner = R"({"effects": {"reverb": {"wet": )" + deep + "}}}";
  fs::path whole = write("deep.json", deep);
  fs::path nested = write("nested.json", inner);
  const std::string expect = "invalid JSON: nested deeper than 64 levels";
  for (const fs::path& p : {whole, nested}) {
    EXPECT_EQ(failure_of([&] { Chain::load_preset(p.string()); }),
              "ValueError: preset " + p.string() + ": " + expect);
    // A JSON string handed to load_state is taken as a file path here, and its error names the
    // path without the word "preset".
    auto chain = Chain::boot_chain();
    EXPECT_EQ(failure_of([&] { chain->load_state(Json(p.string())); }),
              "ValueError: " + p.string() + ": " + expect);
  }
  // In this call the string is the JSON text itself, not a path, so the error is labelled "state".
  EXPECT_EQ(failure_of([&] { Chain::from_state(Json(inner)); }), "ValueError: state: " + expect);
}
