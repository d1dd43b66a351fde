#pragma once
// UTF-8 repair for text received from clients.

#include <string>
#include <string_view>

namespace vk {

/// `bytes` as valid UTF-8: every maximal invalid subsequence (a stray
/// continuation byte, a truncated sequence, an overlong form, a surrogate, a
/// code point above U+10FFFF) becomes one U+FFFD. Valid input is unchanged.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace vk
