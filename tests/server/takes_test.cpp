// Takes over the protocol without a stream: names, the folder setting, the
// list, the refusals, and the HTTP route that serves the take files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/error.hpp"
#include "engine/wav16.hpp"
#include "fixture.hpp"
#include "server/take_desk.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Points the recordings setting at a folder inside the test's temporary directory, so the desk and
// the HTTP route work on files the tests put there themselves. The folder is only named in SetUp;
// it comes into being when a test writes to it, which lets the refusal test check that nothing
// else made it.
class Takes : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    folder_ = dir_.path() / "My Takes";
    bridge().commit([&](const RackLock& lock, Publication&) {
      bridge().set_setting(lock, RECORDINGS_KEY, folder_.string());
    });
  }
  // A take file of `frames` stereo frames at 48 kHz, `age_s` seconds old.
  void write_take(const std::string& name, int frames, int age_s) {
    fs::create_directories(folder_);
    Wav16Writer w;
    w.open(folder_ / name, 2, 48000);
    // Two interleaved samples per frame, while append counts frames: 24000 frames take 48000
    // samples, or 96000 bytes after the header.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2, 7);
    w.append(samples.data(), frames);
    w.close();
    // The age is set after close, because writing to the file would move its modification time
    // forward again.
    fs::last_write_time(folder_ / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  fs::path folder_;
};

}  // namespace

// The expected names hold a UTC time, so TZ is pinned before the first name is made; tzset makes
// the C library take up the change.
TEST(TakeNames, DateTimeAndTheCleanedSongName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto when = std::chrono::system_clock::from_time_t(1798000000);  // 2026-12-23 04:26:40 UTC
  struct Case {
    std::string song, file;
  };
  const Case cases[] = {
      {"Blue Moon", "2026-12-23_042640_blue-moon.wav"},
      {"  ", "2026-12-23_042640_take.wav"},
      {"", "2026-12-23_042640_take.wav"},
      {"Ça va?!", "2026-12-23_042640_ça-va.wav"},
      // Dots inside a title lead nowhere: the take is named, not refused.
      {"Wait...", "2026-12-23_042640_wait.wav"},
      {"Oh.. Baby ..", "2026-12-23_042640_oh-baby.wav"},
      {"...", "2026-12-23_042640_take.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(take_file_name(c.song, when), c.file) << c.song;
  // A separator anywhere, or a name that is nothing but ".." once trimmed, throws. That differs
  // from the titles above, where dots are dropped and "..." falls back to "take".
  for (const std::string bad : {"../escape", "a/b", "..", " .. ", "a\\b", "/etc/passwd", "x/../../y"})
    EXPECT_THROW(take_file_name(bad, when), ValueError) << bad;
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TakeFolder, TheSettingElseVelmoraKaraokeInTheMusicFolder) {
  TempDir dir;
  Settings s(dir.path() / "settings.json");
  ::setenv("XDG_MUSIC_DIR", (dir.path() / "Muziek").c_str(), 1);
  // Nothing is stored under the key yet, so the music folder from the environment decides, with
  // the app's own subfolder added to it.
  EXPECT_EQ(recordings_dir(s), dir.path() / "Muziek" / "Velmora Karaoke");
  ::unsetenv("XDG_MUSIC_DIR");
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_EQ(recordings_dir(s), fs::path(home) / "Music" / "Velmora Karaoke");
  }
  // An empty setting counts as unset. Only the last path component is compared, since the parent
  // depends on the environment the test runs in.
  s.set(RECORDINGS_KEY, "");
  EXPECT_EQ(recordings_dir(s).filename(), "Velmora Karaoke");
  // A folder that was set is used exactly as given, with no subfolder appended.
  s.set(RECORDINGS_KEY, (dir.path() / "elsewhere").string());
  EXPECT_EQ(recordings_dir(s), dir.path() / "elsewhere");
}

// No stream runs here, so both requests to start must fail. The second one still reports the
// ValueError, which shows that the name is checked before the master switch.
TEST_F(Takes, RecordIsRefusedWithoutAStreamAndAnEscapingNameFirst) {
  auto c = client();
  Json e = ask(*c, {{"op", "record"}, {"on", true}, {"id", 3}});
  EXPECT_EQ(e, (Json{{"type", "error"},
                     {"op", "record"},
                     {"message", "turn the master switch on before recording a take"},
                     {"kind", "RuntimeError"}}));
  e = ask(*c, {{"op", "record"}, {"on", true}, {"name", "../../outside"}});
  EXPECT_EQ(e.value("kind", ""), "ValueError");
  EXPECT_EQ(e.value("message", ""), "take name '../../outside' would leave the recordings folder");
  EXPECT_FALSE(fs::exists(folder_));  // nothing was created
  // Stopping with nothing recording: the (empty) take frame to every client,
  // then the reply.
  c->send_json({{"op", "record"}, {"on", false}, {"id", 4}});
  // The broadcast carries no id and the reply repeats the request's id 4; reading the two frames
  // in turn also fixes their order.
  EXPECT_EQ(next(*c), (Json{{"type", "take"}, {"recording", false}}));
  EXPECT_EQ(next(*c), (Json{{"type", "take"}, {"recording", false}, {"id", 4}}));
}

TEST_F(Takes, TheListIsNewestFirstWithSizesAndSeconds) {
  auto c = client();
  // The folder does not exist at this point, and the answer is an empty list rather than an error.
  Json empty = ask(*c, {{"op", "takes"}});
  EXPECT_EQ(empty, (Json{{"type", "takes"}, {"folder", folder_.string()}, {"takes", Json::array()}}));
  // Neither the order of writing (old, newest, middle) nor the alphabet (middle, newest, old)
  // gives the expected order, so only sorting by age can pass.
  write_take("old.wav", 48000, 300);
  write_take("newest.wav", 24000, 10);
  write_take("middle.wav", 4800, 100);
  write_file(folder_ / "notes.txt", "not a take\n");
  Json list = ask(*c, {{"op", "takes"}, {"id", "l"}});
  ASSERT_EQ(list["takes"].size(), 3u) << list;
  // Size is the 44-byte header plus 24000 frames of 4 bytes, 96044 in all; 24000 frames at 48 kHz
  // last 0.5 s.
  EXPECT_EQ(
      list["takes"][0],
      (Json{
          {"name", "newest.wav"}, {"size", 44 + 24000 * 4}, {"seconds", 0.5}, {"url", "/takes/newest.wav"}}));
  EXPECT_EQ(list["takes"][1]["name"], "middle.wav");
  EXPECT_EQ(list["takes"][2]["name"], "old.wav");
  EXPECT_EQ(list["takes"][2]["seconds"], 1.0);
  EXPECT_EQ(list["id"], "l");
}

TEST_F(Takes, TheRouteServesTakeFilesAndNothingOutsideTheFolder) {
  write_take("Blue moon é.wav", 100, 1);
  // The outside file is a .wav too, so a refusal must come from where it lies and not from its
  // extension.
  write_file(dir_.path() / "secret.wav", "outside");
  fs::create_directories(folder_);
  // The link's own path is inside the folder; the 403 expected for it below requires following the
  // link to its target.
  fs::create_symlink(dir_.path() / "secret.wav", folder_ / "link.wav");
  HttpResult ok = http_request(http_port(), "GET", "/takes/Blue%20moon%20%C3%A9.wav");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "audio/wav");
  EXPECT_EQ(ok.body, read_file(folder_ / "Blue moon é.wav"));
  struct Case {
    std::string target;
    int status;
  };
  // 403 is for targets that lead out of the folder, whether the dots or the slash are plain or
  // percent-encoded; 404 is for a name inside it that does not exist; 400 is for a broken escape
  // or an encoded NUL.
  const Case cases[] = {
      {"/takes/../secret.wav", 403}, {"/takes/%2e%2e/secret.wav", 403},     {"/takes/..%2fsecret.wav", 403},
      {"/takes/link.wav", 403},      {"/takes/missing.wav", 404},           {"/takes/%zz.wav", 400},
      {"/takes/a%00b.wav", 400},     {"/takes/../user/settings.json", 403},
  };
  for (const auto& k : cases)
    EXPECT_EQ(http_request(http_port(), "GET", k.target).status, k.status) << k.target;
}

TEST_F(Takes, TheRouteAnswersOneRangeSoThePlayerCanSeek) {
  // Bytes without a short period, so a body from the wrong offset shows.
  std::string file(4044, '\0');
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on each run. The shift by 16
  // skips the generator's low byte, which would repeat every 256 steps.
  std::uint32_t x = 1;
  for (char& b : file) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  fs::create_directories(folder_);
  write_file(folder_ / "seek.wav", file);
  HttpResult whole = http_request(http_port(), "GET", "/takes/seek.wav");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Range"), "");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t first, count;  // the bytes of the file the body holds
  };
  // Range ends are inclusive and the last byte is 4043: "2000-" holds 4043 - 2000 + 1 = 2044
  // bytes, "-4" means the last four, and an end of 9999 is cut to 4043. A start of 4044 is already
  // past the end, hence 416.
  const Case cases[] = {
      {"bytes=0-43", 206, "bytes 0-43/4044", 0, 44},
      {"bytes=2000-", 206, "bytes 2000-4043/4044", 2000, 2044},
      {"bytes=-4", 206, "bytes 4040-4043/4044", 4040, 4},
      {"bytes=4000-9999", 206, "bytes 4000-4043/4044", 4000, 44},
      {"bytes=4044-", 416, "bytes */4044", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 4044},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    HttpResult r = http_request(http_port(), "GET", "/takes/seek.wav", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    // A 416 carries a short message instead of file bytes, so the checks on type, length and
    // content below do not apply to it.
    if (c.status == 416) {
      EXPECT_EQ(r.body, "range not satisfiable\n");
      continue;
    }
    EXPECT_EQ(r.header("Content-Type"), "audio/wav") << c.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.count)) << c.range;
    EXPECT_EQ(r.body, file.substr(c.first, c.count)) << c.range;
  }
  // HEAD tells the part's length without the bytes.
  HttpResult head = http_request(http_port(), "HEAD", "/takes/seek.wav", "Range: bytes=10-19\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // A refused name is refused whatever range it asks.
  EXPECT_EQ(http_request(http_port(), "GET", "/takes/../secret.wav", "Range: bytes=0-1\r\n").status, 403);
  EXPECT_EQ(http_request(http_port(), "GET", "/takes/none.wav", "Range: bytes=0-1\r\n").status, 404);
}
