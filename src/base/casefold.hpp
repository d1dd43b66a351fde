#pragma once
// Caseless comparison of names the system hands us (audio device names above
// all), by Unicode case folding: "МИКРОФОН" and "Микрофон" are one name.

#include <string>
#include <string_view>

namespace vk {

/// The Unicode case fold of UTF-8 text (full folding, so "ß" and "SS" meet).
/// Text that is not valid UTF-8 folds its ASCII letters only.
std::string fold_case(std::string_view utf8);

/// Whether the case folds of `haystack` and `needle` contain one another in
/// that order.
bool contains_caseless(std::string_view haystack, std::string_view needle);

}  // namespace vk
