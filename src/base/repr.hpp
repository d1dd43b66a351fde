#pragma once
// The one formatting helper for values quoted in messages. Values are written
// the way the messages of this system quote them: text in single quotes
// ('loud'), lists bracketed (['major', 'minor']), floats always with a
// fractional part (30.0), booleans as True/False and null as None.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vk {

/// A float written plainly: shortest round-trip digits, always with a
/// fractional part or an exponent (30.0, 0.1, 1e-05, inf, nan).
std::string repr_float(double v);

/// A text in single quotes, with backslashes and quotes escaped.
std::string repr_str(std::string_view s);

/// Any JSON value in literal form.
std::string repr(const Json& v);

/// A bracketed, comma-separated list of single-quoted texts.
std::string repr_list(const std::vector<std::string>& items);

/// The name of a received value's kind: "bool", "int", "float", "str",
/// "NoneType", "list", "dict".
std::string kind_name(const Json& v);

}  // namespace vk
