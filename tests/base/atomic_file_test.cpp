/*
 * Saves files in a scratch folder and checks that a target holds either its old content or its new
 * content, whole. Failures are provoked with impossible paths, a file-size limit and SIGKILL, and
 * each is followed by a look at the target or at the temporaries left behind. The clean-up is
 * tested with hand-made names, since it must tell an abandoned temporary from one that a running
 * process may still be writing. The child processes exist to be killed or to supply a process id
 * that is no longer in use.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vk;
namespace fs = std::filesystem;

namespace {

// Each test gets a folder named after the process id and the test, so parallel runs do not meet.
// SetUp empties it first, because an earlier run that died before TearDown may have left the same
// name behind.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vk-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks at the entries directly in dir_ and does not descend into subfolders.
  int temporaries() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      if (is_atomic_temporary_name(e.path().filename().string())) ++n;
    return n;
  }
  // The stream is a temporary object, so the file is written and closed by the end of the
  // statement.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "partial"; }

  fs::path dir_;
};

// The pid of a process that has ended (and been reaped).
unsigned long dead_pid() {
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing the stdio buffers it copied
  // from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<unsigned long>(child);
}

TEST_F(AtomicFile, ReplacesTheFileAndCreatesTheFolder) {
  const fs::path p = dir_ / "a" / "b" / "x.json";
  write_file_atomically(p, "one");
  write_file_atomically(p, "two");
  EXPECT_EQ(read(p), "two");
  EXPECT_EQ(temporaries(), 0);
}

// The temporary's name is short, so a target whose name is at the file
// system's limit (255 bytes) can be written.
TEST_F(AtomicFile, ANameAtTheLimitCanBeWritten) {
  // 250 letters plus the five bytes of ".json" make exactly 255.
  const fs::path p = dir_ / (std::string(250, 'n') + ".json");
  write_file_atomically(p, "{}");
  EXPECT_EQ(read(p), "{}");
}

TEST_F(AtomicFile, FailuresCarryTheSystemsKindAndLeaveNoTemporary) {
  write_file_atomically(dir_ / "keep.json", "old");
  fs::create_directories(dir_ / "folder.json");
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    fs::path target;
    const char* kind;
  };
  // The first target is itself a folder. The other two pass through "plain", a regular file, once
  // as the direct parent and once as a higher ancestor.
  const Case cases[] = {
      {dir_ / "folder.json", "IsADirectoryError"},
      {dir_ / "plain" / "x.json", "NotADirectoryError"},
      {dir_ / "plain" / "sub" / "x.json", "NotADirectoryError"},
  };
  for (const auto& c : cases) {
    try {
      write_file_atomically(c.target, "new");
      ADD_FAILURE() << c.target;
    } catch (const OSError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.target << ": " << e.what();
      // The message must name the folder concerned, which is "sub" for the last case even though
      // "plain" is what blocks it.
      EXPECT_NE(std::string(e.what()).find(c.target.parent_path().filename().string()), std::string::npos);
    }
  }
  // A file-size limit makes the write itself fail, the way a full disk does.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges. The 4096
  // bytes written below exceed 100, and with SIGXFSZ ignored the write returns an error instead of
  // ending the process.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    write_file_atomically(dir_ / "keep.json", std::string(4096, 'x'));
    ADD_FAILURE() << "the write should fail";
  } catch (const OSError& e) {
    // This error has no kind of its own, so it reports the general one, and the code tells it
    // apart.
    EXPECT_EQ(e.kind(), "OSError") << e.what();
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(read(dir_ / "keep.json"), "old");
  EXPECT_EQ(temporaries(), 0);
}

TEST(OsErrorKind, MapsTheCodesToTheirKinds) {
  struct Case {
    std::errc code;
    const char* kind;
  };
  const Case cases[] = {
      {std::errc::permission_denied, "PermissionError"},
      {std::errc::operation_not_permitted, "PermissionError"},
      {std::errc::no_such_file_or_directory, "FileNotFoundError"},
      {std::errc::is_a_directory, "IsADirectoryError"},
      {std::errc::not_a_directory, "NotADirectoryError"},
      {std::errc::file_exists, "FileExistsError"},
      {std::errc::no_space_on_device, "OSError"},
      {std::errc::read_only_file_system, "OSError"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_kind(std::make_error_code(c.code)), c.kind);
}

TEST_F(AtomicFile, OnlyStaleTemporariesOfOurOwnPatternAreRemoved) {
  const std::string dead = std::to_string(dead_pid());
  // The parent process stands in for another running writer.
  const std::string alive = std::to_string(::getppid());
  touch(".vk-" + dead + "-abc123.tmp");                        // its writer is gone
  touch(".vk-" + std::to_string(::getpid()) + "-zz9zz9.tmp");  // ours, and no write has it open
  touch(".vk-" + alive + "-abcdef.tmp");                       // a running writer's, fresh
  touch(".vk-" + alive + "-old000.tmp");                       // a running writer's, but old
  // Age decides when the writer is still alive: the name alone would protect this file just as it
  // protects the fresh one.
  fs::last_write_time(dir_ / (".vk-" + alive + "-old000.tmp"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Near misses of the pattern: a suffix that is too short, a missing prefix, capitals in the
  // suffix, and no process id. All must survive.
  const char* others[] = {"keep.json",
                          ".vk-"
                          "12-abc.tmp",
                          "x.json.123456.tmp", ".vk-12-ABCDEF.tmp", ".vk--abcdef.tmp"};
  for (const char* name : others) touch(name);
  // The three are the dead writer's, our own and the hour-old one.
  EXPECT_EQ(remove_stale_temporaries(dir_), 3u);
  EXPECT_TRUE(fs::exists(dir_ / (".vk-" + alive + "-abcdef.tmp")));
  for (const char* name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing"), 0u);
}

// A writer killed at any moment leaves the old file or the new one, whole,
// and at most a temporary that the next start removes.
TEST_F(AtomicFile, KillsDuringSavesNeverTearTheFile) {
  // The two contents differ in length as well as in letters, so a cut or mixed file equals
  // neither.
  const fs::path p = dir_ / "settings.json";
  const std::string a(20000, 'a'), b(30000, 'b');
  write_file_atomically(p, a);
  // The delay before the kill grows from 2000 to 18800 microseconds, so the signal lands at
  // different points of a save.
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Starts with b, because a is already in place, and runs until the kill. The loop has no
      // exit, so the child never goes on into the rest of the test.
      for (int i = 0;; ++i) write_file_atomically(p, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(2000 + 700 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = read(p);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  const int left = temporaries();
  std::printf("25 kills during saves left %d temporaries\n", left);
  // Every writer has been killed and reaped, so its temporaries count as stale at once, however
  // fresh they are.
  EXPECT_EQ(remove_stale_temporaries(dir_), static_cast<std::size_t>(left));
  EXPECT_EQ(temporaries(), 0);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "settings.json");
}

}  // namespace
