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

/// How deep arrays and objects may nest in any JSON the program reads (files,
/// the command line, messages). Copying, comparing and printing a value
/// recurse once per level, so deeper text is refused while it is parsed.
inline constexpr int JSON_MAX_DEPTH = 64;

/// Parses JSON text; a parse failure (or nesting deeper than JSON_MAX_DEPTH)
/// is a ValueError "invalid JSON: ..." naming where it failed.
Json parse_json(const std::string& text);

/// The truth value of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const Json& j);

}  // namespace vk
