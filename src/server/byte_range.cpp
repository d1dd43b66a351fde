/*
 * Turns the text of a Range header and a file size into one of three answers, and writes the
 * matching Content-Range value. Parsing decides first whether the header is one to honour at all;
 * only then is the range compared with the size. Nothing is kept between calls, so the size passed
 * for the reply must be the one the range was chosen for.
 */
#include "server/byte_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.hpp"

namespace vk {

namespace {

using Answer = ByteRange::Answer;

// Decimal digits only; a number too large for 64 bits reads as the largest
// one (every file is shorter).
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap; once at the top, the value stays there.
    v = v > (top - d) / 10 ? top : v * 10 + d;
  }
  return v;
}

}  // namespace

std::string ByteRange::content_range(std::uint64_t size) const {
  switch (answer) {
    case Answer::kPartial:
      return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    case Answer::kUnsatisfiable:
      return "bytes */" + std::to_string(size);
    case Answer::kWhole:
      break;
  }
  return "";
}

ByteRange choose_byte_range(std::string_view header, std::uint64_t size) {
  const ByteRange whole{};
  const ByteRange unsatisfiable{Answer::kUnsatisfiable, 0, 0};
  const std::size_t eq = header.find('=');
  // The unit is matched without regard to case or surrounding blanks.
  if (eq == std::string_view::npos || lower(trim(header.substr(0, eq))) != "bytes") return whole;
  const std::string spec = trim(header.substr(eq + 1));
  if (spec.find(',') != std::string::npos) return whole;  // several ranges: not served
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return whole;
  const std::string_view from = std::string_view(spec).substr(0, dash);
  const std::string_view to = std::string_view(spec).substr(dash + 1);
  if (from.empty()) {
    // The last N bytes.
    const auto n = digits(to);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    // For 1000 bytes, "-200" gives 800-999, and "-5000" is cut to 0-999.
    return {Answer::kPartial, size - std::min(*n, size), size - 1};
  }
  const auto first = digits(from);
  if (!first) return whole;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!to.empty()) {
    const auto l = digits(to);
    // Judged before the size, so a backwards range is ignored for any file.
    if (!l || *l < *first) return whole;
    last = *l;
  }
  if (*first >= size) return unsatisfiable;
  // The size is above 0 here, so size - 1 cannot wrap. "900-5000" of 1000 bytes becomes 900-999.
  return {Answer::kPartial, *first, std::min(last, size - 1)};
}

}  // namespace vk
