// The fatal-startup display: its summary, its message and its log.

#include "window/fatal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "window/fake_window.hpp"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(FatalSummary, PicksTheEndTextOrTheLastLine) {
  struct Case {
    const char* description;
    std::optional<std::string> exit_text;
    const char* summary;
  };
  // The exit text wins once its surrounding blanks are trimmed. A blank one, as in the third case,
  // falls through to the last non-blank line of the description, and with neither the summary is
  // "Unknown error."
  const std::vector<Case> cases = {
      {"trace\n  at x\nValueError: bad\n\n", std::nullopt, "ValueError: bad"},
      {"trace\nServeExit: port", std::string("  Port 8737 is busy.\n"), "Port 8737 is busy."},
      {"trace\nlast", std::string("   "), "last"},
      {"", std::nullopt, "Unknown error."},
      {" \n\t\n", std::nullopt, "Unknown error."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fatal_summary(c.description, c.exit_text), c.summary) << c.description;
  // Without a log path the message ends after the summary; with one, a paragraph naming the file
  // follows.
  EXPECT_EQ(fatal_message("S", std::nullopt), "Velmora Karaoke could not start.\n\nS");
  EXPECT_EQ(fatal_message("S", fs::path("/x/startup-error.log")),
            "Velmora Karaoke could not start.\n\nS\n\nFull details were written to:\n/x/startup-error.log");
}

TEST(FatalDisplay, WritesTheLogAndShowsTheMessage) {
  const fs::path dir = fs::temp_directory_path() / "vk-fatal-display";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Longer than the next entry, so a write that did not truncate would leave a tail behind and
  // fail the exact comparison below.
  std::ofstream(dir / "startup-error.log") << "an earlier failure, much longer than the next one\n";
  testing::FakeLibrary lib;
  std::ostringstream err;
  // The return value is 1 here and also below, where there is neither a library nor a folder.
  EXPECT_EQ(show_fatal("details\nRuntimeError: broke", std::nullopt, WindowStateFile(dir), &lib, err), 1);
  std::ifstream in(dir / "startup-error.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), "details\nRuntimeError: broke\n") << "replaced, not appended";
  ASSERT_EQ(lib.errors.size(), 1u);
  EXPECT_EQ(lib.errors[0],
            "Velmora Karaoke|" + fatal_message("RuntimeError: broke", dir / "startup-error.log"));
  // The stream gets the full details, while the window's message holds only the summary line.
  EXPECT_NE(err.str().find("details\nRuntimeError: broke"), std::string::npos);
  // With no state folder there is no log to name, and no library still prints.
  std::ostringstream err2;
  EXPECT_EQ(show_fatal("x\nKeyError: k", std::nullopt, WindowStateFile(std::nullopt), nullptr, err2), 1);
  EXPECT_NE(err2.str().find(fatal_message("KeyError: k", std::nullopt)), std::string::npos) << err2.str();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vk
