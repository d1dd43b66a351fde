// The saved window geometry: reading sizes, the reachability rules, loading
// and saving "window.json" and the runtime-error log.

#include "window/window_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace vk {
namespace {

namespace fs = std::filesystem;

const Rect kFullHd{0, 0, 1920, 1080};

// The coordinates are Json because a saved file can hold text, null or a fraction where a number
// belongs.
struct ReachCase {
  const char* name;
  Json x, y;
  long long w, h;
  std::optional<Rect> desktop;
  bool reachable;
};

TEST(WindowReach, RulesForPositions) {
  // With a 1920x1080 desktop, x = 1800 leaves 1920 - 1800 = 120 px in view and is refused, while x
  // = 1760 leaves 160 and passes. Vertically y = 1033 leaves 47 px and fails, and 1032 leaves 48
  // and passes. Without a known desktop the test is on the coordinates alone: 19999 passes either
  // side of zero and 20000 does not. The 64-bit rows guard the arithmetic: 9223372036854775707 is
  // 100 below the limit, so adding the width of 440 would overflow.
  const std::vector<ReachCase> cases = {
      {"120 px visible at the right edge", 1800, 100, 440, 760, kFullHd, false},
      {"160 px visible at the right edge", 1760, 100, 440, 760, kFullHd, true},
      {"47 px visible at the bottom", 100, 1033, 440, 760, kFullHd, false},
      {"48 px visible at the bottom", 100, 1032, 440, 760, kFullHd, true},
      {"parked on a monitor left of the primary", -1500, 0, 440, 760, Rect{-1920, 0, 3840, 1080}, true},
      {"minimised sentinel, desktop known", -32000, -32000, 440, 760, kFullHd, false},
      {"minimised sentinel, no desktop", -32000, -32000, 440, 760, std::nullopt, false},
      {"at the sentinel exactly", 0, -30000, 440, 760, std::nullopt, false},
      {"19999 with no desktop", 19999, 19999, 440, 760, std::nullopt, true},
      {"-19999 with no desktop", -19999, -19999, 440, 760, std::nullopt, true},
      {"20000 with no desktop", 20000, 0, 440, 760, std::nullopt, false},
      {"-20000 with no desktop", 0, -20000, 440, 760, std::nullopt, false},
      {"a fraction is dropped, not rounded", 1760.9, 100, 440, 760, kFullHd, true},
      {"decimal text is read", "1760", "100", 440, 760, kFullHd, true},
      {"text that is no number", "left", 100, 440, 760, kFullHd, false},
      {"null coordinate", Json(), 100, 440, 760, kFullHd, false},
      {"a huge number", 1e300, 100, 440, 760, std::nullopt, false},
      {"near the 64-bit limit, desktop known", 9223372036854775707LL, 9223372036854775707LL, 440, 760,
       kFullHd, false},
      {"the 64-bit limit as text", "9223372036854775807", 100, 440, 760, kFullHd, false},
      {"a size beyond any window system", 100, 100, 9223372036854775807LL, 760, kFullHd, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_reachable(&c.x, &c.y, c.w, c.h, c.desktop), c.reachable) << c.name;
  }
  // A null pointer stands for a key that is absent, which is a different case from the JSON null
  // tested in the table.
  const Json x = 10;
  EXPECT_FALSE(position_reachable(&x, nullptr, 440, 760, std::nullopt)) << "no y";
  EXPECT_FALSE(position_reachable(nullptr, &x, 440, 760, std::nullopt)) << "no x";
}

// One saved state with its expected result; refused_sizes names the size keys that must be
// reported, in the order w, h.
struct SanitiseCase {
  const char* name;
  Json in;
  long long w, h;
  bool keeps_position;
  std::vector<std::string> refused_sizes = {};
};

TEST(WindowSanitise, SizesAndPositions) {
  // Bad sizes are handled in two ways. A number that is too small, even a negative one, is raised
  // to the minimum of 360x460 and not reported. A value that is no size at all (text without a
  // number, an object, anything above 32767) becomes the default 440 or 760 and its key is listed
  // as refused. So w = -5 gives 360, but w = "abc" gives 440.
  const std::vector<SanitiseCase> cases = {
      {"not an object", Json::array({1, 2}), 440, 760, false},
      {"empty", Json::object(), 440, 760, false},
      {"too narrow", {{"w", 200}, {"h", 500}}, 360, 500, false},
      {"too short", {{"w", 500}, {"h", 100}}, 500, 460, false},
      {"sizes as text", {{"w", "abc"}, {"h", "600"}}, 440, 600, false, {"w"}},
      {"huge sizes", {{"w", 1e300}, {"h", 99999999999}}, 440, 760, false, {"w", "h"}},
      {"the largest size a window system has", {{"w", 32767}, {"h", 32768}}, 32767, 760, false, {"h"}},
      {"negative sizes", {{"w", -5}, {"h", -5}}, 360, 460, false},
      {"objects for sizes", {{"w", Json::object()}, {"h", Json::array()}}, 440, 760, false, {"w", "h"}},
      {"reachable position", {{"w", 500}, {"h", 600}, {"x", 100}, {"y", 50}}, 500, 600, true},
      {"minimised position", {{"w", 500}, {"h", 600}, {"x", -32000}, {"y", -32000}}, 500, 600, false},
      {"x without y", {{"x", 100}}, 440, 760, false},
  };
  for (const auto& c : cases) {
    const auto s = sanitise_state(c.in, kFullHd);
    EXPECT_EQ(s.state["w"], c.w) << c.name;
    EXPECT_EQ(s.state["h"], c.h) << c.name;
    EXPECT_EQ(s.state.contains("x"), c.keeps_position) << c.name;
    EXPECT_EQ(s.state.contains("y"), c.keeps_position) << c.name;
    // A removal is expected only if there was a coordinate to lose. One alone is enough: "x
    // without y" must report it too.
    const bool had_position = c.in.is_object() && (c.in.contains("x") || c.in.contains("y"));
    EXPECT_EQ(s.removed.has_value(), had_position && !c.keeps_position) << c.name;
    std::vector<std::string> refused;
    for (const auto& r : s.refused_sizes) refused.push_back(r.first);
    EXPECT_EQ(refused, c.refused_sizes) << c.name;
  }
  // With no desktop to compare against, the coordinates are refused by their magnitude alone. The
  // removed pair keeps the original values, so that a caller can still name them in a log.
  const auto s = sanitise_state({{"w", 500}, {"x", -32000}, {"y", -31000}, {"theme", "red"}}, std::nullopt);
  ASSERT_TRUE(s.removed);
  EXPECT_EQ(s.removed->first, -32000);
  EXPECT_EQ(s.removed->second, -31000);
  EXPECT_EQ(s.state["theme"], "red") << "other keys stay";
}

// Gives each test a folder of its own, named after the test, so that state and log files of one
// test are not seen by another.
class WindowStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vk-window-state-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was cut short may have left files under the same name.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // Restores the permissions first, because the unwritable-folder test takes write access away
    // and the entries inside could not be deleted without it. The error_code forms keep a failed
    // cleanup from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // test goes on to load it.
  void write(const std::string& text) { std::ofstream(dir / "window.json") << text; }
  // A file that does not exist reads as an empty string, so a missing log shows up as a failed
  // search, not as an error here.
  std::string read(const char* name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
};

TEST_F(WindowStateFileTest, MinimisedPositionOpensCentredLogsAndRewritesTheFile) {
  // Layout 2 is needed for the saved size to be kept; with an older one the width check below
  // would see the default instead.
  write(R"({"w": 500, "h": 600, "x": -32000, "y": -32000, "layout": 2, "theme": "red"})");
  WindowStateFile f(dir);
  const Json state = f.load(kFullHd);
  EXPECT_FALSE(state.contains("x"));
  EXPECT_FALSE(state.contains("y"));
  EXPECT_EQ(state["w"], 500);
  // The test never calls save: load itself has to write the cleaned state back, or the same
  // position would be refused and logged again at the next start.
  const Json on_disk = parse_json(read("window.json"));
  EXPECT_FALSE(on_disk.contains("x"));
  EXPECT_FALSE(on_disk.contains("y"));
  EXPECT_EQ(on_disk["theme"], "red");
  const std::string log = read("runtime-errors.log");
  EXPECT_NE(log.find("  window-geometry -----\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("Refused an off-screen saved position (-32000, -32000) (virtual screen 0, 0, 1920, 1080). "
               "Opening centred instead."),
      std::string::npos)
      << log;
  // rfind with position 0 matches only at the very start, so this is a prefix test; the entry
  // begins with a line break before its dashes.
  EXPECT_EQ(log.rfind("\n----- ", 0), 0u) << "the entry opens with its separator";
}

TEST_F(WindowStateFileTest, LayoutAndSizeRules) {
  struct Case {
    const char* text;
    long long w, h;
  };
  // The first two rows hold usable sizes, yet load as 440x760 because their layout is 1 or absent.
  // With layout 2 the sizes are read one by one: 200 is raised to 360 while 700 beside it is kept.
  const std::vector<Case> cases = {
      {R"({"w": 800, "h": 900, "layout": 1})", 440, 760},
      {R"({"w": 800, "h": 900})", 440, 760},
      {R"({"w": 200, "h": 700, "layout": 2})", 360, 700},
      {R"({"w": "wide", "h": 99999999999, "layout": 2})", 440, 760},
      {R"({"w": 500, "h": 1e400, "layout": 2})", 440, 760},  // beyond a double: not JSON we can read
      {"not json at all", 440, 760},
      {"[1, 2, 3]", 440, 760},
      {"\"text\"", 440, 760},
      {"", 440, 760},
  };
  // Each row replaces window.json, but the log in the same folder keeps growing, so the checks
  // after the loop can look for the entries of several rows in one read.
  for (const auto& c : cases) {
    write(c.text);
    const Json state = WindowStateFile(dir).load(std::nullopt);
    EXPECT_EQ(state["w"], c.w) << c.text;
    EXPECT_EQ(state["h"], c.h) << c.text;
    EXPECT_EQ(state["layout"], LAYOUT_VERSION) << c.text;
  }
  const std::string log = read("runtime-errors.log");
  EXPECT_NE(log.find("  window-state -----\nIgnored " + (dir / "window.json").string() + ": invalid JSON"),
            std::string::npos)
      << "a malformed file is logged: " << log;
  EXPECT_NE(log.find("  window-state -----\nIgnored " + (dir / "window.json").string() +
                     ": does not hold an object"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Ignored the saved size \"w\": \"wide\" is not a window size. Using 440."),
            std::string::npos)
      << "a size that is no size is logged: " << log;
  EXPECT_NE(log.find("Ignored the saved size \"h\": 99999999999 is not a window size. Using 760."),
            std::string::npos)
      << log;
}

TEST_F(WindowStateFileTest, SaveWritesTwoSpaceJsonAndKeepsUnknownKeys) {
  write(R"({"w": 500, "h": 600, "layout": 2, "x": 10, "y": 20, "theme": {"a": 1}})");
  WindowStateFile f(dir);
  Json state = f.load(kFullHd);
  ASSERT_TRUE(f.save(state));
  // Compared as exact text, which also fixes the key order: the keys come out as they were read,
  // the unknown "theme" last. The position survives because (10, 20) is reachable.
  EXPECT_EQ(read("window.json"),
            "{\n  \"w\": 500,\n  \"h\": 600,\n  \"layout\": 2,\n  \"x\": 10,\n  \"y\": 20,\n"
            "  \"theme\": {\n    \"a\": 1\n  }\n}\n");
  // Nothing but window.json may remain, so both a leftover temporary file and an unexpected log
  // entry would fail here.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_TRUE(e.path().filename() == "window.json") << "left behind: " << e.path();
  }
}

TEST_F(WindowStateFileTest, RememberingTheGeometry) {
  WindowStateFile f(dir);
  Json state = {{"on_top", true}, {"x", 5}, {"y", 5}};
  // With no geometry the call returns false and must leave the state as it was, including the old
  // x checked next.
  EXPECT_FALSE(f.remember_geometry(state, std::nullopt, kFullHd)) << "unknown geometry saves nothing";
  EXPECT_EQ(state["x"], 5);
  // The size 300x400 is raised to the minimum 360x460 while the position is taken as it is. Keys
  // that are not part of the geometry, such as on_top, stay.
  ASSERT_TRUE(f.remember_geometry(state, WindowGeometry{300, 400, 100, 200}, kFullHd));
  EXPECT_EQ(state, Json({{"on_top", true}, {"x", 100}, {"y", 200}, {"w", 360}, {"h", 460}, {"layout", 2}}));
  // At x = 1800 only 120 px would be in view, so the position is dropped from the state and
  // logged. The new size is still stored and the call still returns true.
  ASSERT_TRUE(f.remember_geometry(state, WindowGeometry{500, 600, 1800, 100}, kFullHd));
  EXPECT_FALSE(state.contains("x"));
  EXPECT_EQ(state["w"], 500);
  EXPECT_NE(read("runtime-errors.log")
                .find("Did not save an unreachable position (1800, 100) size 500x600; virtual screen 0, 0, "
                      "1920, 1080."),
            std::string::npos);
}

TEST_F(WindowStateFileTest, UnwritableFolderStillLoadsAndNeverThrows) {
  write(R"({"w": 600, "h": 700, "layout": 2, "x": -32000, "y": -32000})");
  // Read and execute without write: window.json can still be opened, but no file can be created or
  // replaced in the folder.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // A user such as root is not bound by permission bits. If the probe can be created, the
  // situation under test does not exist and the test is skipped.
  if (std::ofstream(dir / "probe").good()) GTEST_SKIP() << "permissions are not enforced for this user";
  WindowStateFile f(dir);
  const Json state = f.load(kFullHd);
  EXPECT_EQ(state["w"], 600);
  EXPECT_FALSE(state.contains("x"));
  EXPECT_FALSE(f.save(state));
  // There is no expectation on the result; an exception escaping from here would fail the test.
  f.log_runtime_error("where", "text");
}

TEST_F(WindowStateFileTest, AStateFileThatCannotBeReplacedIsLoggedNotThrown) {
  fs::create_directories(dir / "window.json");  // neither readable as a file nor replaceable
  WindowStateFile f(dir);
  const Json state = f.load(kFullHd);
  EXPECT_EQ(state["w"], DEFAULT_W);
  EXPECT_FALSE(f.save(state));
  // Only the path of window.json is blocked. The folder is writable, so both failures, reading and
  // saving, must reach the log file.
  const std::string log = read("runtime-errors.log");
  EXPECT_NE(log.find("Ignored "), std::string::npos) << log;
  EXPECT_NE(log.find("Could not save"), std::string::npos) << log;
}

/// Standard error as text while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed; otherwise std::cerr would go on writing to
  // a buffer that no longer exists.
  ~CapturedStderr() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ already uses this stream's buffer.
  std::ostringstream text_;
  std::streambuf* old_;
};

TEST(WindowStateNoFolder, NothingIsSavedAndEntriesGoToStandardError) {
  CapturedStderr err;
  WindowStateFile f(std::nullopt);
  const Json state = f.load(std::nullopt);
  EXPECT_EQ(state["w"], DEFAULT_W);
  EXPECT_EQ(state["h"], DEFAULT_H);
  EXPECT_FALSE(f.save(state));
  f.log_runtime_error("where", "text");
  // With no folder there is no log file, so the entry must appear on standard error in the same
  // layout: a heading line, then the text.
  EXPECT_NE(err.text().find("  where -----\ntext\n"), std::string::npos) << err.text();
}

// A state folder that cannot be written, even by a user whom permissions do
// not stop: its path names a file. Loading still gives a sane state, nothing
// throws, and what could not go to the log goes to standard error.
TEST_F(WindowStateFileTest, AFolderThatCannotBeWrittenLogsToStandardError) {
  std::ofstream(dir / "not-a-folder") << "x";
  CapturedStderr err;
  WindowStateFile f(dir / "not-a-folder");
  Json state = f.load(kFullHd);
  EXPECT_EQ(state["w"], DEFAULT_W);
  EXPECT_EQ(state["h"], DEFAULT_H);
  // Refusing the position is not a failure of the call: x = 5000 lies beyond the 1920 px desktop
  // and is logged, but the size is remembered in memory. Only the save after it fails.
  ASSERT_TRUE(f.remember_geometry(state, WindowGeometry{500, 600, 5000, 100}, kFullHd));
  EXPECT_FALSE(f.save(state));
  EXPECT_NE(err.text().find("  window-geometry -----\nDid not save an unreachable position (5000, 100)"),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("  window-state -----\nCould not save " +
                            (dir / "not-a-folder" / "window.json").string()),
            std::string::npos)
      << err.text();
  // The entries must not end up in the parent folder in place of the unusable one.
  EXPECT_FALSE(fs::exists(dir / "runtime-errors.log"));
}

TEST(WindowStateFolder, UnderTheConfigHomeOrWhyNot) {
  const fs::path base = fs::temp_directory_path() / ("vk-window-folder-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const char* was = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable. The optional keeps "not set" apart from "set to an empty value" for the restore
  // at the end.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("XDG_CONFIG_HOME", base.c_str(), 1);
  std::string why;
  const auto dir = WindowStateFile::default_dir(&why);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base / "velmora-karaoke");
  EXPECT_TRUE(fs::is_directory(*dir)) << "created when missing";
  EXPECT_TRUE(why.empty()) << why;
  std::ofstream(base / "a-file") << "x";
  // The config home is now a regular file, so the folder below it cannot be created, whatever the
  // user's permissions.
  setenv("XDG_CONFIG_HOME", (base / "a-file").c_str(), 1);
  EXPECT_FALSE(WindowStateFile::default_dir(&why));
  // Only the text up to the bracket is compared, since what follows it is the reason and can
  // differ between systems.
  EXPECT_EQ(
      why.rfind("Cannot use " + (base / "a-file" / "velmora-karaoke").string() + " for the window's state (",
                0),
      0u)
      << why;
  EXPECT_FALSE(WindowStateFile::default_dir()) << "the reason is optional";
  if (saved)
    setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(base);
}

TEST(WindowStateStamp, LocalTimeLayout) {
  const std::string s = local_stamp();
  // The expected form is like YYYY-MM-DD HH:MM:SS: 10 characters, a space and 8 more make 19, with
  // dashes at 4 and 7 and colons at 13 and 16. The digits themselves are not checked.
  ASSERT_EQ(s.size(), 19u) << s;
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(s[i], '-') << s;
  EXPECT_EQ(s[10], ' ') << s;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(s[i], ':') << s;
}

}  // namespace
}  // namespace vk
