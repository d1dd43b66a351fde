#pragma once
// Echoing a request's "id" exactly as it was sent. The parser keeps integers
// of up to 64 bits exactly; a number beyond that (or any number with a
// fraction or an exponent) becomes a double, which would print differently.
// For such an id the reply carries the number's own text instead.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace vk {

/// The text of the top-level "id" member of the JSON object `text` when that
/// member is a number the parser holds as a double; no value otherwise (also
/// when `text` does not parse). A later "id" replaces an earlier one, as in
/// the parsed object.
std::optional<std::string> raw_number_id(const std::string& text);

/// `frame` (an object) serialised for the wire with "id" set to the number
/// text `raw`, as its last field.
std::string with_raw_id(Json frame, const std::string& raw);

}  // namespace vk
