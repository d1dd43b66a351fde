// The Range header: the one range served, and what is ignored or refused.

#include "server/byte_range.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vk;

namespace {

// A choice written as the Content-Range value it gives, or "whole".
std::string choice(const std::string& header, std::uint64_t size) {
  const ByteRange r = choose_byte_range(header, size);
  return r.answer == ByteRange::Answer::kWhole ? "whole" : r.content_range(size);
}

}  // namespace

TEST(ByteRange, OneRangeIsServedAndTheRestIsIgnoredOrRefused) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::string expect;
  };
  const Case cases[] = {
      // No header: the whole file.
      {"", 1000, "whole"},
      // First and last byte, both inclusive; a last byte past the end is cut.
      {"bytes=0-99", 1000, "bytes 0-99/1000"},
      {"bytes=500-999", 1000, "bytes 500-999/1000"},
      {"bytes=500-5000", 1000, "bytes 500-999/1000"},
      {"bytes=7-7", 1000, "bytes 7-7/1000"},
      // From a byte to the end (what an audio element asks when it seeks).
      {"bytes=0-", 1000, "bytes 0-999/1000"},
      {"bytes=44-", 1000, "bytes 44-999/1000"},
      // The last N bytes; more than the file holds is the whole file as a range.
      {"bytes=-100", 1000, "bytes 900-999/1000"},
      {"bytes=-5000", 1000, "bytes 0-999/1000"},
      // Spaces around the parts, and the unit in any case.
      {" bytes = 10-19 ", 1000, "bytes 10-19/1000"},
      {"Bytes=10-19", 1000, "bytes 10-19/1000"},
      // Starting at or past the end, an empty suffix, or any range of an empty file: 416.
      {"bytes=1000-", 1000, "bytes */1000"},
      {"bytes=1000-2000", 1000, "bytes */1000"},
      {"bytes=99999999999999999999999-", 1000, "bytes */1000"},
      {"bytes=-0", 1000, "bytes */1000"},
      {"bytes=0-", 0, "bytes */0"},
      {"bytes=-10", 0, "bytes */0"},
      // Not served, so ignored: several ranges, another unit, backwards or malformed ranges.
      {"bytes=0-9,20-29", 1000, "whole"},
      {"items=0-9", 1000, "whole"},
      {"bytes=20-10", 1000, "whole"},
      {"bytes=-", 1000, "whole"},
      {"bytes=a-9", 1000, "whole"},
      {"bytes=0-9x", 1000, "whole"},
      {"bytes=+1-9", 1000, "whole"},
      {"bytes 0-9", 1000, "whole"},
      {"bytes=0--9", 1000, "whole"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choice(c.header, c.size), c.expect) << '"' << c.header << "\" of " << c.size;
}

TEST(ByteRange, APartialAnswerNamesItsBytes) {
  const ByteRange r = choose_byte_range("bytes=44-143", 100000);
  ASSERT_EQ(r.answer, ByteRange::Answer::kPartial);
  EXPECT_EQ(r.first, 44u);
  EXPECT_EQ(r.last, 143u);
  EXPECT_EQ(ByteRange{}.content_range(100), "");
}
