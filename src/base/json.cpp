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
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
}

bool truthy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return true;
  }
}

}  // namespace vk
