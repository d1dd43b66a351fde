#pragma once
// The Range header of a GET: what part of a file the answer carries. One range
// is served ("bytes=A-B", "bytes=A-", "bytes=-N"); a header this server does
// not serve (another unit, several ranges, a malformed or backwards range) is
// ignored and the whole file goes out, as HTTP allows.

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

struct ByteRange {
  enum class Answer {
    kWhole,          ///< 200 with the whole file
    kPartial,        ///< 206 with bytes first..last (inclusive)
    kUnsatisfiable,  ///< 416: the range starts at or past the end
  };
  Answer answer = Answer::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  /// The Content-Range value: "bytes FIRST-LAST/SIZE" for a partial answer,
  /// "bytes */SIZE" for an unsatisfiable one, "" for the whole file.
  std::string content_range(std::uint64_t size) const;
};

/// What `header` (the Range header's value, "" when absent) asks of a file of
/// `size` bytes.
ByteRange choose_byte_range(std::string_view header, std::uint64_t size);

}  // namespace vk
