/*
 * Exercises Settings against real files in a temporary folder and against hand-built device
 * tables. The load tests write raw text, call load() and look at both load_error and data, since a
 * bad file is reported there and not thrown. The save tests read the bytes back and count leftover
 * temporaries. The device tests neither load nor save, so their path need not exist. Environment
 * variables, signal handling and the file-size limit belong to the whole process, so a change to
 * them reaches later tests in the same run.
 */
#include "engine/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/error.hpp"

using namespace vk;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class SettingsFile : public ::testing::Test {
 protected:
  // The process id and the test name together keep parallel runs apart, and the first remove_all
  // clears what a killed run with the same id left. The parent folder of file_ is not created
  // here, so a test that never calls write() starts without it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vk-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "VelmoraKaraoke" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given. The unnamed stream is closed at the end of the
  // statement, so the text is on disk before a following load() reads it.
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The iterator throws if the folder does not exist, so call this only after write() or a
  // successful save().
  int tmp_files() const {
    int n = 0;
    for (auto& e : fs::directory_iterator(file_.parent_path()))
      if (e.path().extension() == ".tmp") ++n;
    return n;
  }

  fs::path dir_, file_;
};

// The channel counts decide which side a row can serve: 0 inputs rules it out as an input device,
// whatever its name.
DeviceRow row(int index, std::string name, std::string api, int in, int out) {
  DeviceRow r;
  r.index = index;
  r.name = std::move(name);
  r.hostapi = std::move(api);
  r.max_input_channels = in;
  r.max_output_channels = out;
  return r;
}

}  // namespace

// An empty XDG_CONFIG_HOME counts as unset, so the path then falls back to .config under HOME.
TEST(SettingsPath, FollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied before the first setenv, which may invalidate the pointers getenv
  // returned. Afterwards `old` and `old_home` serve only as null checks.
  std::string saved = old ? old : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/vk-xdg", 1);
  EXPECT_EQ(settings_path(), fs::path("/tmp/vk-xdg/VelmoraKaraoke/settings.json"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/tmp/vk-home", 1);
  EXPECT_EQ(settings_path(), fs::path("/tmp/vk-home/.config/VelmoraKaraoke/settings.json"));
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

// A missing file is no error: load_error stays empty. The second argument of get() is used only
// for a key that neither the data nor the defaults hold, hence 7 for "nope".
TEST_F(SettingsFile, MissingFileKeepsDefaults) {
  Settings s(file_);
  s.load();
  EXPECT_EQ(s.data, settings_defaults());
  EXPECT_EQ(s.load_error, "");
  EXPECT_EQ(s.get("blocksize"), 128);
  EXPECT_EQ(s.get("vst_dirs"), Json::array());
  EXPECT_EQ(s.get("nope", 7), 7);
}

// Text that parses but has the wrong shape leaves the data alone, so the 256 set before load()
// survives. Text that does not parse resets everything, as the next test shows.
TEST_F(SettingsFile, ListIsNotAnObject) {
  write("[1, 2]");
  Settings s(file_);
  s.set("blocksize", 256);
  s.load();
  EXPECT_EQ(s.load_error, "settings file is not a JSON object");
  EXPECT_EQ(s.get("blocksize"), 256);  // data stays as it was
}

// The object is cut off after a comma. Neither the 64 from the file nor the 512 set earlier
// remains; the defaults replace both.
TEST_F(SettingsFile, InvalidJsonResetsToDefaults) {
  write("{\"blocksize\": 64,");
  Settings s(file_);
  s.set("blocksize", 512);
  s.load();
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the parser's own wording open.
  EXPECT_EQ(s.load_error.rfind("ValueError: ", 0), 0u) << s.load_error;
  EXPECT_EQ(s.data, settings_defaults());
}

TEST_F(SettingsFile, RunawayNestingResetsToDefaultsInsteadOfCrashing) {
  // Loading never fails: 100,000 levels under one key are an unreadable file.
  write("{\"blocksize\": 64, \"zz\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  Settings s(file_);
  s.load();
  // The refusal comes first; the rest names where the unreadable file is kept.
  EXPECT_EQ(s.load_error.rfind("ValueError: invalid JSON: nested deeper than 64 levels; ", 0), 0u)
      << s.load_error;
  EXPECT_NE(s.load_error.find("settings.json.bad"), std::string::npos) << s.load_error;
  EXPECT_EQ(s.data, settings_defaults());
}

// A key stored as null counts as present, so the fallback 44100 is not used for "samplerate".
// "ui_theme" is not in the file and comes from the defaults.
TEST_F(SettingsFile, FileWinsAndStoredNullIsReturned) {
  write(R"({"blocksize": 64, "samplerate": null, "input_device": 3})");
  Settings s(file_);
  s.load();
  EXPECT_EQ(s.load_error, "");
  EXPECT_EQ(s.get("blocksize"), 64);
  EXPECT_TRUE(s.get("samplerate", 44100).is_null());
  EXPECT_EQ(s.get("input_device"), 3);
  EXPECT_EQ(s.get("ui_theme"), "dark");
}

// The same object is loaded twice, so a load_error left over from the first call would show after
// the second.
TEST_F(SettingsFile, SuccessfulReloadClearsAnEarlierError) {
  write("not json");
  Settings s(file_);
  s.load();
  ASSERT_NE(s.load_error, "");
  write(R"({"blocksize": 64})");
  s.load();
  EXPECT_EQ(s.load_error, "");
  EXPECT_EQ(s.get("blocksize"), 64);
}

// The input lists "b" before "a" and puts "zz_future" first, so the sorted output cannot come from
// simply keeping the input order. The unknown key has to pass through load() and save() with its
// nested value intact.
TEST_F(SettingsFile, UnknownKeysSurviveASaveSortedAndEscaped) {
  write(R"({"zz_future": {"b": 1, "a": [true]}, "blocksize": 256})");
  Settings s(file_);
  s.load();
  s.set("song_dir", "C:/Lieder/Grün");
  EXPECT_EQ(s.save(), file_);
  std::string text = read();
  Json back = Json::parse(text);
  EXPECT_EQ(back["zz_future"], Json::parse(R"({"a": [true], "b": 1})"));
  EXPECT_EQ(back["blocksize"], 256);
  // The umlaut must be written as the six ASCII characters of a JSON escape, not as UTF-8 bytes.
  EXPECT_NE(text.find("Gr\\u00fcn"), std::string::npos) << text;
  // Sorted keys with two-blank indent: "blocksize" comes first, "zz_future" last.
  EXPECT_EQ(text.rfind("{\n  \"blocksize\": 256,\n", 0), 0u) << text;
  EXPECT_LT(text.find("\"ui_theme\""), text.find("\"zz_future\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_EQ(tmp_files(), 0);
}

// Two folder levels are missing here, so creating only the direct parent would not be enough.
TEST_F(SettingsFile, SaveCreatesTheFolder) {
  Settings s(dir_ / "a" / "b" / "settings.json");
  s.save();
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "settings.json"));
}

TEST_F(SettingsFile, FailedSaveLeavesOldFileAndNoTmp) {
  Settings s(file_);
  s.save();
  std::string before = read();
  // The first save runs without a limit and leaves a good file. This value alone takes 4096 bytes,
  // so the next save must cross the 1000-byte limit set below.
  s.set("song_dir", std::string(4096, 'x'));
  // A file-size limit below the new file's size makes the write fail the way
  // a full disk does (EFBIG instead of ENOSPC).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The failure carries the system's kind, not a RuntimeError of our own.
  try {
    s.save();
    ADD_FAILURE() << "the save should fail";
  } catch (const OSError& e) {
    // The kind is the general OSError, while code() still tells the exact cause.
    EXPECT_EQ(e.kind(), "OSError") << e.what();
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(read(), before);
  EXPECT_EQ(tmp_files(), 0);
}

TEST_F(SettingsFile, SaveIntoAFileInsteadOfAFolderFails) {
  write("{}");
  Settings s(file_ / "settings.json");  // parent is a regular file
  // A regular file stands where the folder should be, so the save can neither create the folder
  // nor write into it. The file in the way must keep its content.
  try {
    s.save();
    ADD_FAILURE() << "the save should fail";
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), "NotADirectoryError") << e.what();
  }
  EXPECT_EQ(read(), "{}");
}

// The first save would replace an unreadable file with the defaults and the
// user's other keys with it; a copy is kept beside it first.
TEST_F(SettingsFile, AnUnusableFileIsKeptBesideItBeforeTheFirstSave) {
  struct Case {
    const char* text;
    bool json_failure;
  };
  const Case cases[] = {{"{\"blocksize\": 64, \"zz_mine\": 1,", true}, {"[1, 2]", false}};
  for (const auto& c : cases) {
    // The copy from the previous case is removed, so that each round proves that its own load()
    // made one.
    fs::remove(file_.string() + ".bad");
    write(c.text);
    Settings s(file_);
    s.load();
    const fs::path bad = file_.string() + ".bad";
    std::ifstream in(bad, std::ios::binary);
    // The copy is checked before save() is called, which shows that load() makes it. The empty
    // braces give the end-of-stream iterator.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    // Both kinds of unusable file are copied, but only the parse failure names the copy in its
    // message.
    if (c.json_failure) {
      EXPECT_EQ(s.load_error.rfind("ValueError: ", 0), 0u) << s.load_error;
      EXPECT_NE(s.load_error.find("kept as '" + bad.string() + "'"), std::string::npos) << s.load_error;
    } else {
      EXPECT_EQ(s.load_error, "settings file is not a JSON object");
    }
    s.save();
    // The saved file now holds the default 128, not the 64 of the first case, so the copy is the
    // only place where the old text remains.
    EXPECT_EQ(Json::parse(read())["blocksize"], 128);
    in = std::ifstream(bad, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
  }
}

// The temporary's name carries the id of this running process, and load() removes it all the same.
// The settings file beside it is untouched.
TEST_F(SettingsFile, LoadClearsTemporariesAKilledSaveLeft) {
  write("{}");
  const fs::path left = file_.parent_path() / (".vk-" + std::to_string(::getpid()) + "-abc123.tmp");
  std::ofstream(left) << "{\"half";
  Settings(file_).load();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(read(), "{}");
}

// Each side is stored as number, name and host API. With no device the number becomes null; with a
// number that is not in the table, such as 9, the number is kept. In both cases the name and API
// are emptied, so nothing remains of the earlier device.
TEST(Settings, RememberDevicesByNameAndHostApi) {
  std::vector<DeviceRow> t = {row(0, "Mic", "MME", 2, 0), row(1, "Spk", "Windows WASAPI", 0, 2)};
  Settings s("/nonexistent/settings.json");
  s.remember_devices(t, 0, 1);
  EXPECT_EQ(s.get("input_device"), 0);
  EXPECT_EQ(s.get("input_device_name"), "Mic");
  EXPECT_EQ(s.get("input_device_api"), "MME");
  EXPECT_EQ(s.get("output_device_api"), "Windows WASAPI");
  s.remember_devices(t, std::nullopt, 9);  // none, and a number no row has
  EXPECT_TRUE(s.get("input_device").is_null());
  EXPECT_EQ(s.get("input_device_name"), "");
  EXPECT_EQ(s.get("output_device"), 9);
  EXPECT_EQ(s.get("output_device_name"), "");
  EXPECT_EQ(s.get("output_device_api"), "");
}

// One row of the matching table. Only input keys are saved, so the output note must read "not
// saved" in every case. An empty `want` means that no device is chosen.
struct ResolveCase {
  const char* what;
  Json saved;                    // keys for the input side
  std::vector<DeviceRow> table;  // the current device table
  std::optional<int> want;
  std::string note;
};

// The cases fix the order of matching: name with host API, then name alone, then partial name in
// either direction, then the number. In the second case, row 5 wins over row 0, although row 0 has
// the same name and the saved number. A number counts only if its row exists and has inputs.
// 4294967296 is 2 to the power of 32, whose low 32 bits are zero, so a wrapped value would wrongly
// pick the row 0 listed there.
TEST(Settings, ResolveSavedInput) {
  const std::string zengo = "ZenGo Interface (USB Audio)";
  std::vector<ResolveCase> cases = {
      {"nothing saved", Json::object(), {row(0, "A", "MME", 2, 2)}, std::nullopt, "not saved"},
      {"name + host API",
       {{"input_device_name", zengo}, {"input_device_api", "Windows WASAPI"}, {"input_device", 0}},
       {row(0, zengo, "MME", 2, 2), row(5, zengo, "Windows WASAPI", 2, 2)},
       5,
       "matched by name + host API"},
      {"host API gone",
       {{"input_device_name", zengo}, {"input_device_api", "Windows WASAPI"}},
       {row(3, zengo, "MME", 2, 2)},
       3,
       "matched by name, but 'Windows WASAPI' is gone -- using 'MME'"},
      {"name only",
       {{"input_device_name", "A"}},
       {row(0, "B", "MME", 2, 2), row(1, "A", "MME", 2, 2)},
       1,
       "matched by name"},
      {"listed name has extra text",
       {{"input_device_name", "zengo interface"}},
       {row(0, "Other", "MME", 2, 2), row(4, "Line (ZenGo Interface 1/2)", "MME", 2, 2)},
       4,
       "matched by partial name"},
      {"listed name is part of the saved one",
       {{"input_device_name", "Microphone (ZenGo Interface USB Audio Device)"}},
       {row(2, "MICROPHONE (ZENGO INTERFACE", "MME", 2, 0)},
       2,
       "matched by partial name"},
      {"case folds by Unicode, not by ASCII alone",
       {{"input_device_name", "Микрофон USB"}},
       {row(0, "Other", "MME", 2, 2), row(6, "МИКРОФОН USB (2- Realtek)", "MME", 2, 0)},
       6,
       "matched by partial name"},
      {"full folding: sharp s meets SS",
       {{"input_device_name", "Straße Mic"}},
       {row(3, "STRASSE MIC (USB)", "ALSA", 1, 0)},
       3,
       "matched by partial name"},
      {"unnamed rows never match partially",
       {{"input_device_name", "Gone"}},
       {row(0, "", "MME", 2, 2)},
       std::nullopt,
       "saved device 'Gone' is not connected; choosing automatically"},
      {"name gone, number remains",
       {{"input_device_name", "Gone"}, {"input_device", 1}},
       {row(0, "X", "MME", 2, 2), row(1, "Y", "MME", 2, 2)},
       1,
       "matched by index (name changed)"},
      {"name and number gone",
       {{"input_device_name", "Gone"}, {"input_device", 7}},
       {row(0, "X", "MME", 2, 2)},
       std::nullopt,
       "saved device 'Gone' is not connected; choosing automatically"},
      {"number only, gone", {{"input_device", 7}}, {row(0, "X", "MME", 2, 2)}, std::nullopt, "not saved"},
      // Numbers no device can have are not saved numbers (they once wrapped to 0).
      {"number beyond int",
       {{"input_device", 4294967296LL}},
       {row(0, "X", "MME", 2, 2)},
       std::nullopt,
       "not saved"},
      {"float beyond int", {{"input_device", 1e308}}, {row(0, "X", "MME", 2, 2)}, std::nullopt, "not saved"},
      {"output-only device never chosen as input",
       {{"input_device_name", "Speakers"}, {"input_device", 0}},
       {row(0, "Speakers", "MME", 0, 2)},
       std::nullopt,
       "saved device 'Speakers' is not connected; choosing automatically"},
      {"moved to another number",
       {{"input_device_name", "Mic"}, {"input_device_api", "ALSA"}, {"input_device", 0}},
       {row(0, "HDMI", "ALSA", 0, 8), row(1, "USB", "ALSA", 2, 2), row(2, "Mic", "ALSA", 1, 0)},
       2,
       "matched by name + host API"},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps the keys of one case from leaking into the next.
    Settings s("/nonexistent/settings.json");
    s.update(c.saved);
    SavedDevices r = s.resolve_saved(c.table);
    EXPECT_EQ(r.input, c.want) << c.what;
    EXPECT_EQ(r.notes["input"], c.note) << c.what;
    EXPECT_EQ(r.notes["output"], "not saved") << c.what;
  }
}

// Row 0 matches the saved name exactly but has no output channels, so it is passed over and row 1
// is found by partial name. No input was saved, so the input stays empty.
TEST(Settings, ResolveSavedOutputUsesOutputChannels) {
  std::vector<DeviceRow> t = {row(0, "Mic", "MME", 2, 0), row(1, "Mic Out", "MME", 0, 2)};
  Settings s("/nonexistent/settings.json");
  s.update({{"output_device_name", "Mic"}});
  SavedDevices r = s.resolve_saved(t);
  EXPECT_EQ(r.output, 1);
  EXPECT_EQ(r.notes["output"], "matched by partial name");
  EXPECT_FALSE(r.input.has_value());
}

// Unlike load(), which reports a wrong shape through load_error, update() throws.
TEST(Settings, UpdateRefusesANonObject) { EXPECT_THROW(Settings().update(Json::array()), TypeError); }
