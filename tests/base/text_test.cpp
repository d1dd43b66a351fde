// The shared text helpers: ASCII-only case folding (bytes beyond ASCII pass
// untouched, so UTF-8 text stays valid), trimming with either blank set, and
// sorting names in byte order.

#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace vk;

namespace {

TEST(Text, CaseFoldingTouchesAsciiLettersOnly) {
  struct Case {
    std::string in, lowered, uppered;
  };
  const Case cases[] = {
      {"", "", ""},
      {"WebSocket", "websocket", "WEBSOCKET"},
      {"room_size 2", "room_size 2", "ROOM_SIZE 2"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"Ärger ñ", "\xc3\x84rger \xc3\xb1", "\xc3\x84RGER \xc3\xb1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower(c.in), c.lowered) << c.in;
    EXPECT_EQ(upper(c.in), c.uppered) << c.in;
  }
}

TEST(Text, TrimRemovesTheChosenBlanksAtBothEndsOnly) {
  struct Case {
    std::string in, blanks_trimmed, white_space_trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\t key: value \r\n", "key: value", "key: value"},
      {"\f x \v", "\f x \v", "x"},  // form feed and vertical tab are white space, not blanks
      {"\v\f", "\v\f", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.blanks_trimmed) << testing::PrintToString(c.in);
    EXPECT_EQ(trim(c.in, WHITE_SPACE), c.white_space_trimmed) << testing::PrintToString(c.in);
  }
}

TEST(Text, SortedOrdersByBytes) {
  EXPECT_EQ(sorted({"b", "B", "a", "\xc3\xa4", "A", "ab"}),
            (std::vector<std::string>{"A", "B", "a", "ab", "b", "\xc3\xa4"}));
  EXPECT_EQ(sorted({}), std::vector<std::string>{});
}

}  // namespace
