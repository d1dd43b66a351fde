// The self-test as a user runs it: the real program, its exit status and its
// lines.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// `text` is standard output as it came and `lines` the same text split without newlines. A status
// of -1 means there was no normal exit.
struct Result {
  int status;
  std::vector<std::string> lines;
  std::string text;
};

// Runs `program --selftest` with `env` prepended (e.g. "KARAOKE_OFFLINE=0").
Result run_selftest(const std::string& program, const std::string& env = "") {
  // `env` accepts options as well as assignments, so a caller can also remove a variable with -u.
  // Error output is dropped, so the tests judge standard output alone.
  std::string cmd = "env " + env + " " + program + " --selftest 2>/dev/null";
  Result r{0, {}, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.text.append(buf.data(), n);
  // The pipe is read to its end first; pclose then waits for the command and returns its wait
  // status.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(r.text);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// Finds the first line that starts with `prefix`, or -1 if there is none, which the tests use to
// prove that a check did not run.
int index_of_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

const char* kMarker = "VELMORA-KARAOKE SELFTEST OK";

}  // namespace

TEST(Selftest, PassesAndEndsWithTheAsioLineAndTheMarker) {
  // The variable is removed, yet the fence line below must still name KARAOKE_OFFLINE=1, so the
  // self-test has to put the fence up itself.
  Result r = run_selftest(VK_KARAOKE_BIN, "-u KARAOKE_OFFLINE");
  ASSERT_EQ(r.status, 0) << r.text;
  // This must stop the test before the indexing below, which needs at least two lines.
  ASSERT_GE(r.lines.size(), 12u) << r.text;
  EXPECT_EQ(r.lines.back(), kMarker);
  EXPECT_EQ(r.lines[r.lines.size() - 2], "  asio     : available (source run)");
  EXPECT_EQ(r.lines[0].rfind("VELMORA-KARAOKE selftest  (source, ", 0), 0u) << r.lines[0];
  const char* order[] = {"  root     : ",
                         "  assets   : 6 required files present, ",
                         "  engine   : 12 rack nodes, 187 blocks",
                         "  autotune : +40.00 cents in -> ",
                         "  fence    : open_stream refused under KARAOKE_OFFLINE=1 (AudioFenceError)",
                         "  loopback : ",
                         "VELMORA-KARAOKE SERVER http=127.0.0.1:",
                         "  ui       : GET / 200 (",
                         "  presets  : tolvo-rock, tolvo-pop",
                         "  websocket: set_param -> get_state round-trip in "};
  // Each prefix must be found later than the one before. A missing line gives -1, which can never
  // exceed `last`, so absence and wrong order fail the same check.
  int last = -1;
  for (const char* prefix : order) {
    int at = index_of_prefix(r.lines, prefix);
    EXPECT_GT(at, last) << prefix << "\n" << r.text;
    last = at;
  }
  EXPECT_NE(r.text.find("; strength 0.0 bit-exact"), std::string::npos);
  EXPECT_NE(r.text.find("carrying 'data-velmora-rack'; 15 units / "), std::string::npos);
  EXPECT_NE(r.text.find("reverb.wet == 0.31"), std::string::npos);
}

TEST(Selftest, AnOpenFenceFailsAtTheFenceCheckWithoutTheMarker) {
  Result r = run_selftest(VK_KARAOKE_BIN, "KARAOKE_OFFLINE=0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text.find(kMarker), std::string::npos) << r.text;
  EXPECT_NE(index_of_prefix(r.lines, "SELFTEST FAILED -- 1 problem(s):"), -1) << r.text;
  EXPECT_NE(index_of_prefix(r.lines, "  ! fence: open_stream "), -1) << r.text;
  // The engine check comes before the fence and must have reported; the loopback check comes after
  // it and must not have.
  EXPECT_NE(index_of_prefix(r.lines, "  engine   : "), -1);
  EXPECT_EQ(index_of_prefix(r.lines, "  loopback : "), -1) << "nothing runs after a failed check";
}

TEST(Selftest, MissingAssetsAreAllListedAndNothingElseRuns) {
  // A copy of the program beside its data, with two files taken away.
  fs::path dir = fs::temp_directory_path() / ("vk-selftest-" + std::to_string(::getpid()));
  // Clears anything left by an earlier process that had the same id.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path src = VK_SOURCE_DIR;
  fs::copy(src / "ui", dir / "ui", fs::copy_options::recursive);
  fs::copy(src / "presets", dir / "presets", fs::copy_options::recursive);
  // The program is run from the folder that holds the copied data, so it reports files missing
  // there and the source tree stays untouched.
  fs::copy_file(VK_KARAOKE_BIN, dir / "velmora-karaoke");
  fs::remove(dir / "ui" / "rack.css");
  fs::remove(dir / "presets" / "ktv.json");
  Result r = run_selftest((dir / "velmora-karaoke").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text.find(kMarker), std::string::npos);
  // Two problems in one run show that the asset check goes on after its first missing file, while
  // the absent engine line below shows that the self-test stops once that check is over.
  EXPECT_NE(index_of_prefix(r.lines, "SELFTEST FAILED -- 2 problem(s):"), -1) << r.text;
  EXPECT_NE(r.text.find("  ! asset MISSING: " + (dir / "ui" / "rack.css").string()), std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("  ! asset MISSING: " + (dir / "presets" / "ktv.json").string()), std::string::npos);
  EXPECT_EQ(index_of_prefix(r.lines, "  engine   : "), -1) << r.text;
  fs::remove_all(dir);
}
