// Unicode case folding for names.

#include "base/casefold.hpp"

#include <gtest/gtest.h>

using namespace vk;

// Folding may change the length, as with the sharp s that becomes two letters, and both forms of
// small sigma end up the same. Invalid bytes must come through unchanged.
TEST(FoldCase, FoldsEveryScriptAndLeavesBrokenTextReadable) {
  struct Case {
    const char* in;
    const char* folded;
  };
  const Case cases[] = {
      {"ZenGo Interface", "zengo interface"},
      {"МИКРОФОН USB (2- Realtek)", "микрофон usb (2- realtek)"},
      {"Straße", "strasse"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"", ""},
      {"Mic \xff\xfe Line", "mic \xff\xfe line"},  // not UTF-8: ASCII letters only
  };
  for (const auto& c : cases) EXPECT_EQ(fold_case(c.in), c.folded) << c.in;
}

// The second argument is the text looked for, so a longer one cannot be found in a shorter name.
TEST(FoldCase, ContainsCaseless) {
  EXPECT_TRUE(contains_caseless("МИКРОФОН USB (2- Realtek)", "Микрофон USB"));
  EXPECT_TRUE(contains_caseless("Line (ZENGO 1/2)", "zengo"));
  EXPECT_FALSE(contains_caseless("Микрофон", "микрофон usb"));
}
