// Client messages: parsing, the operation table, replies and error frames.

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

struct TooDeep : std::exception {};

Json parse_message(const std::string& text) {
  return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
    if (depth > MAX_DEPTH) throw TooDeep();
    return true;
  });
}

// The parser's own description without its exception-class prefix.
std::string parser_description(const std::string& what) {
  const std::size_t close = what.find("] ");
  return utf8_replace_invalid(close != std::string::npos && what.front() == '[' ? what.substr(close + 2)
                                                                                : what);
}

const Json& required(const Json& msg, const char* field) {
  auto it = msg.find(field);
  if (it == msg.end()) throw KeyError(field);
  return *it;
}

// A name field as text: text as it is, any other value as its literal form.
std::string as_name(const Json& v) { return v.is_string() ? v.get<std::string>() : repr(v); }

// The unit a request names.
std::string unit_of(const Json& msg, bool by_truth) {
  auto it = msg.find("effect");
  if (it != msg.end() && (!by_truth || truthy(*it))) return as_name(*it);
  return as_name(required(msg, "unit"));
}

const Json& effect_field(const Json& msg, bool by_truth) {
  auto it = msg.find("effect");
  if (it != msg.end() && (!by_truth || truthy(*it))) return *it;
  return required(msg, "unit");
}

}  // namespace

std::string kind_of_os_error(const std::error_code& ec) {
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
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : text) {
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

const std::vector<std::pair<std::string, Bridge::Op>>& Bridge::op_table() {
  static const std::vector<std::pair<std::string, Op>> table = [] {
    std::vector<std::pair<std::string, Op>> t;
    t.emplace_back("hello", [](Bridge& b, const Json&, const Reply& reply) { reply(b.state_frame()); });
    t.emplace_back("get_state", [](Bridge& b, const Json&, const Reply& reply) { reply(b.state_frame()); });
    auto set_op = [](Bridge& b, const Json& msg, const Reply& reply) {
      const Json& effect = effect_field(msg, false);
      const std::string unit = unit_of(msg, false);
      const Json& param = required(msg, "param");
      const Json& value = required(msg, "value");
      Json landed;
      std::unique_lock<std::mutex> turn;
      {
        std::lock_guard<std::recursive_mutex> g(b.lock_);
        landed = b.apply(unit, as_name(param), value);
        turn = b.broadcast_turn();
      }
      b.broadcast(Json{{"type", "param"}, {"effect", effect}, {"param", param}, {"value", landed}}, turn);
      reply(Json{
          {"type", "ok"}, {"op", msg.at("op")}, {"effect", effect}, {"param", param}, {"value", landed}});
    };
    t.emplace_back("set", set_op);
    t.emplace_back("set_param", set_op);
    t.emplace_back("bypass", [](Bridge& b, const Json& msg, const Reply& reply) {
      const Json& effect = effect_field(msg, true);
      const std::string unit = unit_of(msg, true);
      Json landed;
      std::unique_lock<std::mutex> turn;
      {
        std::lock_guard<std::recursive_mutex> g(b.lock_);
        auto it = msg.find("value");
        const bool v = it != msg.end() ? truthy(*it) : !truthy(b.chain_->get(unit, "bypass"));
        landed = b.apply(unit, "bypass", v);
        turn = b.broadcast_turn();
      }
      b.broadcast(Json{{"type", "param"}, {"effect", effect}, {"param", "bypass"}, {"value", landed}}, turn);
      reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"effect", effect}, {"value", landed}});
    });
    t.emplace_back("preset", [](Bridge& b, const Json& msg, const Reply& reply) {
      const std::string name = as_name(required(msg, "name"));
      Json frame;
      std::unique_lock<std::mutex> turn;
      {
        std::lock_guard<std::recursive_mutex> g(b.lock_);
        b.load_preset(name);
        frame = b.state_frame();
        turn = b.broadcast_turn();
      }
      b.broadcast(frame, turn);
      reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"name", name}});
    });
    t.emplace_back("save_preset", [](Bridge& b, const Json& msg, const Reply& reply) {
      const std::string name = as_name(required(msg, "name"));
      std::filesystem::path path;
      Json frame;
      std::unique_lock<std::mutex> turn;
      {
        std::lock_guard<std::recursive_mutex> g(b.lock_);
        path = b.save_preset(name);
        frame = Json{{"type", "presets"}, {"presets", b.preset_names()}, {"preset", b.preset_name()}};
        turn = b.broadcast_turn();
      }
      b.broadcast(frame, turn);
      reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"path", path.string()}});
    });
    t.emplace_back("presets", [](Bridge& b, const Json&, const Reply& reply) {
      reply(Json{{"type", "presets"},
                 {"presets", b.preset_names()},
                 {"catalog", b.preset_catalog()},
                 {"preset", b.preset_name()}});
    });
    t.emplace_back("meters", [](Bridge& b, const Json&, const Reply& reply) { reply(b.meter_frame()); });
    t.emplace_back("mics", [](Bridge& b, const Json& msg, const Reply& reply) {
      bool on;
      std::unique_lock<std::mutex> turn;
      {
        std::lock_guard<std::recursive_mutex> g(b.lock_);
        auto it = msg.find("on");
        on = b.set_mics(it != msg.end() ? *it : Json(!b.mics_on()));
        turn = b.broadcast_turn();
      }
      b.broadcast(Json{{"type", "mics"}, {"on", on}}, turn);
      reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"on", on}});
    });
    t.emplace_back("render_probe", [](Bridge& b, const Json&, const Reply& reply) {
      Json r = b.render_probe();
      Json frame = Json{{"type", "probe"}};
      for (const auto& [k, v] : r.items()) frame[k] = v;
      reply(frame);
    });
    t.emplace_back("ping", [](Bridge&, const Json&, const Reply& reply) { reply(Json{{"type", "pong"}}); });
    return t;
  }();
  return table;
}

std::vector<std::string> Bridge::ops() const {
  std::vector<std::string> out;
  for (const auto& [name, op] : op_table()) out.push_back(name);
  for (const auto& [name, op] : extra_ops_) out.push_back(name);
  return out;
}

void Bridge::add_op(const std::string& name, Op op) {
  for (const auto& n : ops())
    if (n == name) throw ValueError("operation " + quote_literal(name) + " already exists");
  extra_ops_.emplace_back(name, std::move(op));
}

void Bridge::dispatch(const std::shared_ptr<WSConn>& conn, const Json& op, const Json& msg) {
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end() && !id_it->is_null();
  const Json id = has_id ? *id_it : Json();
  const Reply reply = [&](Json frame) {
    if (has_id) frame["id"] = id;
    conn->send(frame);
  };
  if (op.is_string()) {
    const std::string& wanted = op.get_ref<const std::string&>();
    for (const auto& [name, fn] : op_table()) {
      if (name == wanted) {
        fn(*this, msg, reply);
        if (name == "hello") conn->send(meter_frame());
        return;
      }
    }
    for (const auto& [name, fn] : extra_ops_) {
      if (name == wanted) {
        fn(*this, msg, reply);
        return;
      }
    }
  }
  throw KeyError("unknown op " + (op.is_string() ? quote_literal(op.get<std::string>()) : repr(op)));
}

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
  const std::string message = error_message(kind, utf8_replace_invalid(text_out));
  set_last_error(kind + ": " + message);
  conn->send(Json{{"type", "error"}, {"op", op}, {"message", message}, {"kind", kind}});
}

}  // namespace vk
