#pragma once
// A buffered, blocking byte reader over any source of bytes (a socket, or a
// memory buffer in tests and fuzz targets). The handshake and the frame reader
// share one reader per connection, so bytes that arrive right behind the
// handshake are never lost.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vk {

/// Reads up to `n` bytes into `buf`; returns how many, 0 at end of stream or on
/// any failure of the source.
using ReadSome = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;

class ByteReader {
 public:
  explicit ByteReader(ReadSome source, std::size_t chunk = 65536);

  /// Exactly `count` bytes, or no value when the stream ended first. Blocks.
  std::optional<std::string> read_exact(std::size_t count);
  /// Appends exactly `count` bytes to `out`; false when the stream ended
  /// first (what arrived stays appended). Blocks.
  bool append_exact(std::string& out, std::size_t count);

  /// One line including its terminating '\n', of at most `limit` bytes. A
  /// longer line yields its first `limit` bytes (no '\n' at the end); end of
  /// stream yields what was read so far (empty when nothing). Blocks.
  std::string read_line(std::size_t limit);

 private:
  bool fill();

  ReadSome source_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

/// A source that serves a fixed buffer and then reports end of stream.
ReadSome memory_source(std::string data);

}  // namespace vk
