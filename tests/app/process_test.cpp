// The program itself, run as a child process with its own settings folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

// Spawns the built program, sends its two output streams to files in a scratch folder, and judges
// it by those files and its exit status. A start() call returns while the program is still
// running, so a test polls with wait_line() until the expected text shows, signals the process,
// and then reaps it with Child::wait(). Text printed during shutdown can be relied on after that
// wait, not before. The scratch folder also serves as the child's home and settings folder, so one
// test cannot see settings left by another.
extern char** environ;

namespace vk {
namespace {

namespace fs = std::filesystem;

// A plain handle with no destructor: dropping it neither stops nor reaps the process, so the test
// that started one has to call wait().
struct Child {
  pid_t pid = -1;
  fs::path out, err;
  std::string read_out() const { return slurp(out); }
  std::string read_err() const { return slurp(err); }
  // Reads the whole file afresh on each call, which lets a test look while the child is still
  // writing. A file that cannot be opened gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  /// Exit status, or -1 when it did not end in time (it is then killed).
  int wait(int timeout_ms = 10000) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // WNOHANG gives 0 while the child runs and its pid once it has ended, which also reaps it.
      // Death by a signal gives 128, so a test that sends SIGINT and expects 0 proves the program
      // handled the signal and left by itself.
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGKILL cannot be caught, so the blocking waitpid below comes back and no zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer
    // that it can also return.
    std::string tmpl = (fs::temp_directory_path() / "vk-app-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  Child start(std::vector<std::string> args, bool offline = true) {
    Child c;
    c.out = dir_ / ("out" + std::to_string(n_));
    // The counter moves on after both names are built, so the first child gets out0 and err0 and
    // the next out1 and err1.
    c.err = dir_ / ("err" + std::to_string(n_++));
    // The child gets this list instead of the test's own environment, so a KARAOKE_OFFLINE or
    // DISPLAY set in the tester's shell does not reach it.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string(),
                                    "PATH=/usr/bin:/bin"};
    if (offline) env.push_back("KARAOKE_OFFLINE=1");
    args.insert(args.begin(), VK_APP_BIN);
    // These arrays point into the strings of args and env, so neither vector may change between
    // here and the spawn. Both end in a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns the error number itself; 0 means the child was created.
    EXPECT_EQ(posix_spawn(&c.pid, VK_APP_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return c;
  }

  /// Waits until the child's standard output holds a line matching `re`.
  static std::smatch wait_line(const Child& c, const std::regex& re, std::string& text,
                               int timeout_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::smatch m;
    // The match holds iterators into `text`, which is why the caller owns that string: it must
    // outlive the match and stay unchanged while groups are read. On a timeout the match is empty
    // and `text` holds the last output seen, ready for a failure message.
    while (std::chrono::steady_clock::now() < until) {
      text = c.read_out();
      if (std::regex_search(text, m, re)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m;
  }

  fs::path dir_;
  int n_ = 0;
};

TEST_F(Program, PrintsTheReadyLineAndStopsOnInterrupt) {
  Child c = start({"--port", "0", "--no-browser"});
  std::string text;
  // The pattern runs to the newline, so a half-written line cannot match and yield a cut-off port
  // number.
  const std::regex ready(
      "VELMORA-KARAOKE SERVER http=127\\.0\\.0\\.1:(\\d+) ws=127\\.0\\.0\\.1:(\\d+) offline=1\n");
  std::smatch m = wait_line(c, ready, text);
  ASSERT_FALSE(m.empty()) << text << c.read_err();
  EXPECT_NE(m[1].str(), "8737");
  EXPECT_NE(m[2].str(), "8738");  // the WebSocket port follows an ephemeral HTTP port
  // rfind with position 0 can match at the very start alone, so this demands that the output
  // begins with the greeting.
  EXPECT_EQ(text.rfind("Velmora Karaoke \u2014 the rack is opening in your browser.\n"
                       "Audio is OFF. Press the big KARAOKE switch when you are ready to sing.\n",
                       0),
            0u)
      << text;
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0);
  // Read again after wait(), since this line is printed during shutdown; the newlines on both
  // sides make it a line of its own.
  EXPECT_NE(c.read_out().find("\nstopping\n"), std::string::npos);
}

TEST_F(Program, WithoutABrowserItPrintsTheAddressAndKeepsServing) {
  Child c = start({"--port", "0"});  // no DISPLAY in the child's environment
  std::string text;
  std::smatch m = wait_line(c,
                            std::regex("No browser could be opened\\. Open http://127\\.0\\.0\\.1:(\\d+)/ in "
                                       "your browser; Ctrl\\+C stops the server\\.\n"),
                            text);
  ASSERT_FALSE(m.empty()) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Zero means the child is still running. Had it ended after failing to open a browser, this
  // would return its pid.
  EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "the server must keep running";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // Connecting to the port taken from the message proves that the printed address is the one being
  // served.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(m[1]))}, ec);
  EXPECT_FALSE(ec) << ec.message();
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(Program, ThePortInUseEndsWithStatusOneAndTheExactText) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor holds it until the test ends. The
  // child gets 0 for its WebSocket port, so the HTTP port is the one that can clash.
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = held.local_endpoint().port();
  Child c = start({"--port", std::to_string(port), "--ws-port", "0", "--no-browser"});
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.read_err(), "Velmora Karaoke could not start: port " + std::to_string(port) +
                              " is already in use.\n"
                              "Another copy of the app is probably already running -- look for it in your "
                              "taskbar. To use a different port, start it with --port 0 and it will pick a "
                              "free one.\n"
                              "(the system said: Address already in use)\n");
}

TEST_F(Program, TheDefaultPortsHeldNameTheHttpPort) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  // Opened step by step so that a failed bind lands in `ec` instead of throwing.
  boost::asio::ip::tcp::acceptor held(io);
  held.open(boost::asio::ip::tcp::v4());
  held.bind({boost::asio::ip::make_address("127.0.0.1"), 8737}, ec);
  if (!ec) held.listen();  // if someone else holds it, the outcome is the same
  Child c = start({"--no-browser"});
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.read_err().rfind("Velmora Karaoke could not start: port 8737 is already in use.\n", 0), 0u)
      << c.read_err();
}

TEST_F(Program, AnUnknownBootPresetFails) {
  Child c = start({"--port", "0", "--no-browser", "--preset", "nosuch"});
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.read_err().find("FileNotFoundError: no preset 'nosuch' in "), std::string::npos)
      << c.read_err();
  // The preset has to be refused before the server announces itself.
  EXPECT_EQ(c.read_out().find("VELMORA-KARAOKE SERVER"), std::string::npos);
}

TEST_F(Program, ListsDevicesEvenWhenOffline) {
  Child c = start({"--devices"}, true);
  EXPECT_EQ(c.wait(), 0) << c.read_err();
  // The index is right-aligned in three columns and the name fills exactly 16 characters. A
  // machine that lists no devices passes too, because the loop then has no lines to check.
  const std::regex line("  [ \\d]{2}\\d  .{16} in=\\d+ *out=\\d+ *.*");
  std::istringstream out(c.read_out());
  for (std::string l; std::getline(out, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(Program, ReadyLineReportsOfflineZeroWithoutTheFence) {
  Child c = start({"--port", "0", "--no-browser"}, false);
  std::string text;
  std::smatch m = wait_line(c, std::regex("offline=0\n"), text);
  EXPECT_FALSE(m.empty()) << text;
  // SIGTERM must lead to the same orderly exit as SIGINT in the tests above.
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0);
}

}  // namespace
}  // namespace vk
