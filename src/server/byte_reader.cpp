/*
 * Serves exact counts and lines from a source that delivers bytes in pieces of any size. The
 * unread bytes are those from pos_ up to end_ in one fixed buffer; both readers drain them before
 * fill asks the source for more. What one call leaves over is there for the next, so calls of both
 * kinds can be mixed.
 */
#include "server/byte_reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vk {

ByteReader::ByteReader(ReadSome source, std::size_t chunk) : source_(std::move(source)), buf_(chunk) {}

bool ByteReader::fill() {
  // Overwrites the buffer, so it may run only once the unread part is empty.
  pos_ = 0;
  end_ = source_(buf_.data(), buf_.size());
  return end_ > 0;
}

std::optional<std::string> ByteReader::read_exact(std::size_t count) {
  // On an early end the bytes already taken are discarded with this string.
  std::string out;
  if (!append_exact(out, count)) return std::nullopt;
  return out;
}

bool ByteReader::append_exact(std::string& out, std::size_t count) {
  // Grow with the data actually received, never with the declared count.
  for (std::size_t got = 0; got < count;) {
    if (pos_ == end_ && !fill()) return false;
    std::size_t take = std::min(count - got, end_ - pos_);
    out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
    pos_ += take;
    got += take;
  }
  return true;
}

std::string ByteReader::read_line(std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    if (pos_ == end_ && !fill()) break;
    std::size_t avail = std::min(end_ - pos_, limit - out.size());
    const std::uint8_t* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    // The newline itself is taken too, hence the + 1.
    std::size_t take = nl ? static_cast<const std::uint8_t*>(nl) - start + 1 : avail;
    out.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    if (nl) break;
  }
  return out;
}

ReadSome memory_source(std::string data) {
  // Shared state, because a std::function can be copied: copies continue from one common position.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state](std::uint8_t* buf, std::size_t n) -> std::size_t {
    auto& [bytes, pos] = *state;
    std::size_t take = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, take);
    pos += take;
    return take;
  };
}

}  // namespace vk
