// Client messages: parsing, dispatch through the operation table, and error
// frames.

#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "server/bridge.hpp"
#include "server/utf8.hpp"
#include "server/ws_conn.hpp"

namespace vk {

namespace {

// Deeper nesting than any real message is refused while parsing, so later
// recursive work (formatting a value into a message, echoing an id) stays
// shallow.
constexpr int MAX_DEPTH = 64;

// Not derived from Json::exception, so on_message can tell excessive nesting from a syntax error.
struct TooDeep : std::exception {};

Json parse_message(const std::string& text) {
  // Returning true keeps the parsed value; throwing from the callback abandons the parse at once,
  // before a deeper tree is built.
  return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
    if (depth > MAX_DEPTH) throw TooDeep();
    return true;
  });
}

// The parser's own description without its exception-class prefix.
std::string parser_description(const std::string& what) {
  // Turns "[json.exception.type_error.302] type must be string" into "type must be string"; text
  // without such a prefix passes whole. An empty text has no "] ", so front() is not reached for
  // it. Invalid bytes are replaced because the description can quote client input and a JSON
  // string must be valid UTF-8.
  const std::size_t close = what.find("] ");
  return utf8_replace_invalid(close != std::string::npos && what.front() == '[' ? what.substr(close + 2)
                                                                                : what);
}

}  // namespace

std::string kind_of_os_error(const std::error_code& ec) {
  // Both permission codes share one kind, and a code without a case of its own becomes the general
  // OSError.
  switch (static_cast<std::errc>(ec.value())) {
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return "PermissionError";
    case std::errc::no_such_file_or_directory:
      return "FileNotFoundError";
    case std::errc::is_a_directory:
      return "IsADirectoryError";
    case std::errc::not_a_directory:
      return "NotADirectoryError";
    case std::errc::file_exists:
      return "FileExistsError";
    default:
      return "OSError";
  }
}

std::string quote_literal(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // The text it's is wrapped in double quotes and needs no escape. A text holding both kinds, such
  // as a'b"c, is wrapped in single quotes and becomes 'a\'b"c'.
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could be negative and
    // be escaped as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High half first, then low half: byte 0x1B is written as \x1b.
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

std::string error_message(const std::string& kind, const std::string& text) {
  return kind == "KeyError" ? quote_literal(text) : text;
}

void Bridge::dispatch(const std::shared_ptr<WSConn>& conn, const Json& op, const Json& msg) {
  // A non-string op skips the lookup, since get_ref would throw a type error; it ends in the same
  // KeyError as an unknown name.
  const OpEntry* entry = op.is_string() ? ops_.find(op.get_ref<const std::string&>()) : nullptr;
  if (!entry)
    throw KeyError("unknown op " + (op.is_string() ? quote_literal(op.get<std::string>()) : repr(op)));
  // Fields are checked before the operation runs, so a message refused here has changed nothing.
  check_fields(*entry, msg);
  auto id = msg.find("id");
  // The sender refers to the caller's shared_ptr and holds no share of its own, so a copy of the
  // reply must not be used once that pointer is gone. A message without an id gives the reply a
  // null one.
  const Reply reply([&conn](const Json& frame) { conn->send(frame); }, id != msg.end() ? *id : Json());
  entry->run(*this, msg, reply);
}

// Works in two stages. A message that cannot be parsed or is no object gets a plain error frame
// and leaves the last error alone. A failure inside dispatch is reduced to a kind and a text,
// stored as the last error, which state frames show, and sent to this client.
void Bridge::on_message(const std::shared_ptr<WSConn>& conn, const std::string& text) {
  Json msg;
  try {
    msg = parse_message(text);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large for a double (out_of_range).
    conn->send(Json{{"type", "error"}, {"message", "bad JSON: " + parser_description(e.what())}});
    return;
  } catch (const TooDeep&) {
    conn->send(
        Json{{"type", "error"}, {"message", "bad JSON: nested deeper than " + std::to_string(MAX_DEPTH)}});
    return;
  }
  if (!msg.is_object()) {
    conn->send(Json{{"type", "error"}, {"message", "a message must be an object"}});
    return;
  }
  Json op = msg.contains("op") ? msg.at("op") : Json("");
  std::string kind, text_out;
  try {
    dispatch(conn, op, msg);
    return;
  } catch (const Error& e) {
    kind = e.kind();
    text_out = e.what();
  } catch (const std::filesystem::filesystem_error& e) {
    kind = kind_of_os_error(e.code());
    text_out = e.what();
  } catch (const std::system_error& e) {
    kind = kind_of_os_error(e.code());
    text_out = e.what();
  } catch (const Json::type_error& e) {
    kind = "TypeError";
    text_out = parser_description(e.what());
  } catch (const Json::exception& e) {
    kind = "ValueError";
    text_out = parser_description(e.what());
  } catch (const std::exception& e) {
    kind = "RuntimeError";
    text_out = e.what();
  }
  // Bytes are repaired before quoting. For the unknown op fly the text is unknown op 'fly'; as a
  // KeyError holding single quotes, it is sent as "unknown op 'fly'", double quotes included.
  const std::string message = error_message(kind, utf8_replace_invalid(text_out));
  set_last_error(kind + ": " + message);
  conn->send(Json{{"type", "error"}, {"op", op}, {"message", message}, {"kind", kind}});
}

}  // namespace vk
