// The self-test's header and ASIO lines name the kind of build they run in.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/selftest.hpp"

namespace {

// std::getline adds no empty entry for a newline at the very end, so "a\nb\n" gives two lines and
// back() is the last line printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(SelftestTexts, EachBuildNamesItselfInTheHeaderAndTheAsioLine) {
  struct Case {
    bool packaged;
    std::string header;
    std::string asio;
  };
  const Case cases[] = {
      {true, "VELMORA-KARAOKE selftest  (frozen build, ",
       "  asio     : DISABLED (frozen build, ERRATA E-01)"},
      {false, "VELMORA-KARAOKE selftest  (source, ", "  asio     : available (source run)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ASSERT_EQ(vk::selftest(true, out, err, c.packaged), 0) << out.str() << err.str();
    const auto lines = lines_of(out.str());
    // Has to stop the test when it fails: size() is unsigned, so lines.size() - 2 would wrap round
    // for fewer than two lines.
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 matches only at the start, so what follows the prefix may vary.
    EXPECT_EQ(lines.front().rfind(c.header, 0), 0u) << lines.front();
    EXPECT_EQ(lines[lines.size() - 2], c.asio);
    EXPECT_EQ(lines.back(), vk::SELFTEST_MARKER);
  }
}
