/*
 * Repairs text in one left-to-right pass. ASCII bytes are copied directly; any other byte must be
 * a lead byte that fixes the sequence length, and the sequence is then copied whole or replaced.
 */
#include "server/utf8.hpp"

namespace vk {

std::string utf8_replace_invalid(std::string_view s) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (RFC 3629).
    int len = 0;
    // The narrowed ranges rule out overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[j]);
      const unsigned char blo = (k == 1) ? lo : 0x80, bhi = (k == 1) ? hi : 0xBF;
      if (b < blo || b > bhi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
    } else {
      out += REPLACEMENT;  // the maximal subpart i..j-1 becomes one replacement
    }
    // On failure j rests on the offending byte, which is then examined afresh: E2 82 41 gives one
    // U+FFFD, then "A".
    i = j;
  }
  return out;
}

}  // namespace vk
