// The song library: playable files by suffix under the settings' song
// folders, sorted, paged and searched over the WebSocket; the scan's bounds;
// and the Music folder the library defaults to.
#include "server/song_library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/error.hpp"
#include "fixture.hpp"
#include "server/platform.hpp"
#include "song/decode.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Sets (or, with no value, clears) an environment variable until destroyed.
class EnvVar {
 public:
  // The old value is copied into a std::string before anything is written, because setenv may
  // invalidate the pointer that getenv returned.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Keeps the reply's order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& s : reply["songs"]) out.push_back(s["name"].get<std::string>());
  return out;
}

// Builds two song folders with mixed suffixes, letter cases and depths. The length of a file's
// content is its expected size, such as 8 bytes for Dance.WAV and 4 for Anthem.FLAC.
class SongLibrary : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    a_ = dir_.path() / "Lieder";
    b_ = dir_.path() / "More songs";
    write_file(a_ / "b-side.mp3", "xx");
    write_file(a_ / "Anthem.FLAC", "xxxx");
    write_file(a_ / "cover.jpg", "x");
    write_file(a_ / "notes.txt", "x");
    write_file(a_ / "noext", "x");
    write_file(a_ / "live" / "Dance.WAV", "xxxxxxxx");
    write_file(a_ / "live" / "encore.m4a", "x");
    write_file(a_ / "live" / "ünder.ogg", "xxx");
    // Below the depth bound (8 levels under the folder): not listed.
    fs::path deep = a_;
    // The loop nests d0 to d8, so buried.wav lies nine folders under a_, one past the bound.
    for (int i = 0; i < 9; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "buried.wav", "x");
    write_file(b_ / "anthem.opus", "xxxxx");
    // A link back up would loop forever if links to folders were followed.
    fs::create_directory_symlink(a_, a_ / "live" / "loop");
  }

  void set_dirs(const Json& dirs) {
    bridge().commit(
        [&](const RackLock& lock, Publication&) { bridge().set_setting(lock, SONG_DIRS_KEY, dirs); });
  }

  fs::path a_, b_;
};

TEST_F(SongLibrary, ListsPlayableFilesUnderEveryFolderSortedByName) {
  // Five entries give three folders: a_ with a trailing slash counts as the same folder, the
  // missing one stays with exists false, and the number 7 is dropped.
  set_dirs(Json::array({a_.string(), b_.string(), a_.string() + "/", (dir_.path() / "absent").string(), 7}));
  auto c = client();
  const Json r = ask(*c, {{"op", "song_library"}, {"id", 1}});
  EXPECT_EQ(r.value("type", ""), "song_library") << r;
  EXPECT_EQ(r["folders"],
            Json::array({Json{{"path", a_.string()}, {"exists", true}},
                         Json{{"path", b_.string()}, {"exists", true}},
                         Json{{"path", (dir_.path() / "absent").string()}, {"exists", false}}}));
  const bool ffmpeg = find_executable("ffmpeg").has_value();
  std::vector<std::string> expected = {"Anthem.FLAC", "anthem.opus", "b-side.mp3", "Dance.WAV"};
  if (ffmpeg) expected.push_back("encore.m4a");
  expected.push_back("ünder.ogg");
  EXPECT_EQ(names(r), expected);
  EXPECT_EQ(r["total"], expected.size());
  EXPECT_EQ(r["offset"], 0);
  EXPECT_EQ(r["limit"], LIBRARY_PAGE_DEFAULT);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["id"], 1);
  // Index 3 holds with or without ffmpeg, since encore.m4a sorts after Dance.WAV. The name keeps
  // its upper case while the suffix comes back in lower case.
  const Json dance = r["songs"][3];
  EXPECT_EQ(dance, (Json{{"name", "Dance.WAV"},
                         {"folder", (a_ / "live").string()},
                         {"path", (a_ / "live" / "Dance.WAV").string()},
                         {"size", 8},
                         {"suffix", "wav"}}));
  EXPECT_EQ(r["songs"][0]["suffix"], "flac");
  EXPECT_EQ(r["songs"][0]["size"], 4);

  // Pages and the search (case-insensitive, on the name).
  struct Case {
    Json request;
    std::vector<std::string> songs;
    // Counts the matches before paging, so it stays the same for offset 100 or limit 0 although
    // the page is empty.
    std::size_t total;
  };
  // Offset 1 with limit 2 skips Anthem.FLAC and returns the next two names. The last row sends the
  // limit as text, which is read as a number, and its empty search filters nothing out.
  const Case cases[] = {
      {{{"offset", 1}, {"limit", 2}}, {"anthem.opus", "b-side.mp3"}, expected.size()},
      {{{"offset", 100}}, {}, expected.size()},
      {{{"limit", 0}}, {}, expected.size()},
      {{{"search", "ANTHEM"}}, {"Anthem.FLAC", "anthem.opus"}, 2},
      {{{"search", "ÜNDER"}}, {"ünder.ogg"}, 1},
      {{{"search", "live"}}, {}, 0},  // the folder's name is not searched
      {{{"search", ""}, {"limit", "1"}}, {"Anthem.FLAC"}, expected.size()},
  };
  for (const Case& k : cases) {
    Json msg = k.request;
    msg["op"] = "song_library";
    SCOPED_TRACE(dump_json(msg));
    const Json page = ask(*c, msg);
    EXPECT_EQ(names(page), k.songs);
    EXPECT_EQ(page["total"], k.total);
  }
  // An oversized limit is cut to the maximum instead of refused. A negative offset and unreadable
  // text are ValueErrors, while an array in place of a number is a TypeError.
  EXPECT_EQ(ask(*c, {{"op", "song_library"}, {"limit", 100000}})["limit"], LIBRARY_PAGE_MAX);
  EXPECT_EQ(ask(*c, {{"op", "song_library"}, {"offset", -1}}).value("kind", ""), "ValueError");
  EXPECT_EQ(ask(*c, {{"op", "song_library"}, {"limit", "many"}}).value("kind", ""), "ValueError");
  EXPECT_EQ(ask(*c, {{"op", "song_library"}, {"limit", Json::array()}}).value("kind", ""), "TypeError");
}

TEST_F(SongLibrary, OneFolderTextAndTheMusicFolderByDefault) {
  set_dirs(a_.string());
  auto c = client();
  EXPECT_EQ(ask(*c, {{"op", "song_library"}})["folders"][0]["path"], a_.string());
  EnvVar music("XDG_MUSIC_DIR", b_.string());
  // Null, empty text, an empty array and an array of blanks count as no folder chosen and fall
  // back to the Music folder, here b_ through XDG_MUSIC_DIR.
  for (const Json& none : {Json(nullptr), Json(""), Json::array(), Json::array({"  "})}) {
    set_dirs(none);
    const Json r = ask(*c, {{"op", "song_library"}});
    EXPECT_EQ(r["folders"], Json::array({Json{{"path", b_.string()}, {"exists", true}}})) << none;
    EXPECT_EQ(names(r), std::vector<std::string>{"anthem.opus"});
  }
}

TEST(SongLibraryScan, StopsAfterItsEntryBoundAndSaysSo) {
  TempDir dir;
  // Ten files more than the bound. The temporary ofstream creates an empty file and closes it at
  // the end of the statement, so open handles don't pile up.
  for (std::size_t i = 0; i < LIBRARY_SCAN_LIMIT + 10; ++i)
    std::ofstream(dir.path() / ("s" + std::to_string(100000 + i) + ".wav"));
  // A page limit of 1 keeps the reply small and shows that total counts the scanned files, not the
  // page.
  const Json r = song_library({dir.path()}, LibraryQuery{0, 1, ""}, false);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["total"], LIBRARY_SCAN_LIMIT);
  EXPECT_EQ(r["songs"].size(), 1u);
}

TEST(SongLibraryScan, SuffixesByDecoder) {
  for (const char* s : {"wav", "flac", "ogg", "opus", "aiff", "mp3"}) {
    EXPECT_TRUE(playable_suffix(s, false)) << s;
    EXPECT_TRUE(playable_suffix(s, true)) << s;
  }
  for (const char* s : {"m4a", "aac", "wma"}) {
    EXPECT_FALSE(playable_suffix(s, false)) << s;
    EXPECT_TRUE(playable_suffix(s, true)) << s;
  }
  // Upper-case WAV is refused here although Dance.WAV is listed above, so the suffix has to be
  // lower-cased before this call.
  for (const char* s : {"txt", "jpg", "", "WAV", "mid"}) EXPECT_FALSE(playable_suffix(s, true)) << s;
}

TEST(MusicFolder, TheVariableThenTheUserDirsEntryThenHomeMusic) {
  TempDir dir;
  // HOME and the config folder point into the temporary folder, so the lookup doesn't read the
  // real user's settings.
  EnvVar home("HOME", dir.path().string());
  EnvVar config("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  {
    EnvVar set("XDG_MUSIC_DIR", "/srv/tunes");
    EXPECT_EQ(platform::music_dir(), fs::path("/srv/tunes"));
  }
  EnvVar unset("XDG_MUSIC_DIR", std::nullopt);
  EXPECT_EQ(platform::music_dir(), dir.path() / "Music");  // no user-dirs file
  struct Case {
    std::string line;
    fs::path expected;
  };
  // $HOME is expanded and absolute paths are taken as they are; the home folder itself, a relative
  // path and a commented-out line fall back to Music under HOME.
  const Case cases[] = {
      {"XDG_MUSIC_DIR=\"$HOME/Muziek\"", dir.path() / "Muziek"},
      {"XDG_MUSIC_DIR=\"/data/Musik\"", "/data/Musik"},
      {"XDG_MUSIC_DIR=\"$HOME/\"", dir.path() / "Music"},  // the home folder: switched off
      {"XDG_MUSIC_DIR=\"relative/x\"", dir.path() / "Music"},
      {"# XDG_MUSIC_DIR=\"$HOME/Commented\"", dir.path() / "Music"},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / "cfg" / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + c.line + "\n");
    EXPECT_EQ(platform::music_dir(), c.expected) << c.line;
  }
}

}  // namespace
