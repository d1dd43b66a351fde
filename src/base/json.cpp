#include "base/json.hpp"

#include "base/error.hpp"

namespace vk {

namespace {

// Writes the compact form with blanks after separators (", " and ": "), the way
// the wire and the messages print JSON.
void dump_spaced(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Json(it.key()).dump(-1, ' ', true);
        out += ": ";
        dump_spaced(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ", ";
        first = false;
        dump_spaced(v, out);
      }
      out += ']';
      break;
    }
    default:
      out += j.dump(-1, ' ', true);
  }
}

}  // namespace

std::string dump_json(const Json& j, int indent) {
  if (indent >= 0) return j.dump(indent, ' ', true);
  std::string out;
  dump_spaced(j, out);
  return out;
}

Json parse_json(const std::string& text) {
  struct TooDeep {};
  try {
    // The parser itself keeps its own stack; only the value it builds would
    // recurse, so the depth is checked before a level is ever built.
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
      // `depth` counts the levels already open around a new array or object.
      const bool opens =
          event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start;
      if (opens && depth >= JSON_MAX_DEPTH) throw TooDeep();
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors and numbers past any type's range (1e400, 2^64).
    throw ValueError(std::string("invalid JSON: ") + e.what());
  } catch (const TooDeep&) {
    throw ValueError("invalid JSON: nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
  }
}

bool truthy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return j.get<double>() != 0.0;
    case Json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !j.empty();
    default:
      return true;
  }
}

}  // namespace vk
