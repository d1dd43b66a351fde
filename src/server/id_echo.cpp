/*
 * Preserves the exact text of a numeric "id" that a double would alter. A first pass over the
 * request captures the number's source text without building a document, and a second function
 * splices that text into the serialised reply, since a JSON value could not hold it unchanged.
 */
#include "server/id_echo.hpp"

#include <cstdint>
#include <vector>

namespace vk {

namespace {

// Watches the parse for the value of the top-level "id" member.
class IdFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> raw;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  // Integers too large for 64 bits arrive here too, with `s` as written: 1.50 stays "1.50".
  bool number_float(number_float_t, const string_t& s) override {
    if (id_next_ && depth_ == 1) raw = s;
    id_next_ = false;
    return true;
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is inside the outermost object, so {"a": {"id": 1.5}} yields nothing.
    id_next_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    raw.reset();
    return false;
  }

 private:
  bool value() {
    // A later "id" of another kind cancels an earlier capture: {"id": 1.5, "id": 7} gives no
    // value.
    if (id_next_ && depth_ == 1) raw.reset();
    id_next_ = false;
    return true;
  }
  bool open() {
    // Must precede the depth change, so that an object or array given as the "id" is still seen at
    // depth 1.
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool id_next_ = false;
};

}  // namespace

std::optional<std::string> raw_number_id(const std::string& text) {
  IdFinder finder;
  if (!Json::sax_parse(text, &finder)) return std::nullopt;
  return finder.raw;
}

std::string with_raw_id(Json frame, const std::string& raw) {
  frame.erase("id");
  std::string text;
  try {
    text = dump_json(frame);
  } catch (const Json::type_error&) {
    // Invalid UTF-8 makes the normal dump throw; here bad bytes are replaced and the output is
    // plain ASCII.
    text = frame.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  text.pop_back();  // the closing brace
  // With {"ok": true} and raw 1.50 the result ends `, "id": 1.50}`; an empty frame gets no comma.
  if (!frame.empty()) text += ", ";
  text += "\"id\": " + raw + "}";
  return text;
}

}  // namespace vk
