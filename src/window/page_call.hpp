#pragma once
// The page's messages to the window over the script bridge:
// {"op": text, "id": integer, "args": list}. Header-only, since the window
// component the program loads links none of the project's libraries.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace vk {

struct PageCall {
  std::string op;
  long long id = 0;
  Json args = Json::array();
};

/// The call a message holds; none for text that is not JSON, is nested deeper
/// than JSON_MAX_DEPTH, or is not an object with a text "op". A missing or
/// non-integer "id" is 0 (answered, but to no waiting call); missing "args"
/// is an empty list.
inline std::optional<PageCall> read_page_call(const std::string& text) {
  struct TooDeep {};
  Json msg;
  try {
    msg = Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
      const bool opens =
          event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start;
      if (opens && depth >= JSON_MAX_DEPTH) throw TooDeep();
      return true;
    });
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (!msg.is_object()) return std::nullopt;
  const auto op = msg.find("op");
  if (op == msg.end() || !op->is_string()) return std::nullopt;
  PageCall call;
  call.op = op->get<std::string>();
  if (const auto id = msg.find("id"); id != msg.end() && id->is_number_integer())
    call.id = id->get<long long>();
  if (const auto args = msg.find("args"); args != msg.end()) call.args = std::move(*args);
  return call;
}

/// `result` as the script text that hands it back to the page: never throws
/// (text that is not UTF-8 is written with replacement characters).
inline std::string page_reply_json(const Json& result) {
  return result.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace vk
