#pragma once
// JSON helpers. Every map that becomes JSON keeps its declared order, so the
// project uses nlohmann's ordered_json throughout.

#include <nlohmann/json.hpp>
#include <string>

namespace vk {

using Json = nlohmann::ordered_json;

/// Serialises with non-ASCII characters written as \u escapes. indent < 0 gives
/// the compact form with ", " and ": " separators, as the wire uses.
std::string dump_json(const Json& j, int indent = -1);

/// Parses JSON text; a parse failure is a ValueError naming where it failed.
Json parse_json(const std::string& text);

/// The truth value of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const Json& j);

}  // namespace vk
