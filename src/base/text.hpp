#pragma once
// Small text helpers shared by every subsystem: ASCII case folding, trimming
// and sorting a list of names. Byte-wise: letters outside ASCII are left as
// they are. Caseless comparison of names by Unicode folding is casefold.hpp.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

/// The blanks `trim` removes by default.
inline constexpr std::string_view BLANKS = " \t\r\n";
/// Every character C's `isspace` takes for white space: BLANKS, form feed
/// and vertical tab.
inline constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

/// `c` with A-Z folded to a-z.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `c` with a-z folded to A-Z.
constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `s` with A-Z folded to a-z.
inline std::string lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

/// `s` with a-z folded to A-Z.
inline std::string upper(std::string s) {
  for (char& c : s) c = ascii_upper(c);
  return s;
}

/// `s` without leading and trailing `blanks` (by default space, tab, CR, LF).
inline std::string trim(std::string_view s, std::string_view blanks = BLANKS) {
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

/// The names in byte order (code point order for UTF-8).
inline std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vk
