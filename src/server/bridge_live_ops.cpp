// The operations of the master switch and the device drawer, added to the
// bridge's table: "master", "devices", "select_devices", "samplerates",
// "measure_latency" and "inject_f0".

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "server/bridge.hpp"

namespace vk {

namespace {

// Strips blanks, tabs and line ends from both ends, so " 48000\n" becomes "48000". Text of nothing
// else becomes empty, which both number readers refuse.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A request number as a float: numbers and numeric text; other text is a
// value failure, every other JSON type a type failure.
double float_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = trimmed(v.get<std::string>());
    char* end = nullptr;
    // strtod sets errno on a range failure but does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    const double d = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);
    // The end pointer must reach the terminator: "1.5x" stops at the x and is refused, and "1e999"
    // is refused through ERANGE. For empty text strtod is not called and end stays null.
    if (!t.empty() && end && *end == '\0' && errno != ERANGE) return d;
    throw ValueError("could not convert string to float: " + repr_str(v.get<std::string>()));
  }
  throw TypeError("float() argument must be a string or a real number, not " + repr_str(kind_name(v)));
}

// A request number as a whole number: integers, floats cut toward zero, and
// decimal text; other text is a value failure, every other type a type failure.
int int_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) throw ValueError("integer out of range: " + repr(v));
    return static_cast<int>(i);
  }
  if (v.is_number()) {
    // Cut first, then range-checked: 2.9 gives 2, -2.9 gives -2, and 2147483647.5 still fits. The
    // check must precede the cast, which is undefined for a value int cannot hold.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX)
      throw ValueError("cannot convert float " + repr(v) + " to integer");
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string t = trimmed(v.get<std::string>());
    char* end = nullptr;
    errno = 0;
    const long long i = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
    // Text is stricter than a JSON number: 1.5 is cut to 1, but "1.5" stops at the point and is
    // refused.
    if (!t.empty() && end && *end == '\0' && errno != ERANGE && i >= INT32_MIN && i <= INT32_MAX)
      return static_cast<int>(i);
    throw ValueError("invalid literal for int() with base 10: " + repr_str(v.get<std::string>()));
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not " +
                  repr_str(kind_name(v)));
}

// A device field: null means automatic.
std::optional<int> device_of(const Json& v) {
  // Zero is not null, so it passes through int_of as an ordinary device number.
  if (v.is_null()) return std::nullopt;
  return int_of(v);
}

// The body's fields are written after the type, so a body with a "type" of its own would replace
// the one given here.
Json with_type(const char* type, const Json& body) {
  Json f = Json{{"type", type}};
  for (const auto& [k, v] : body.items()) f[k] = v;
  return f;
}

}  // namespace

// Handlers report a bad field by throwing instead of replying. They convert the fields before
// calling the bridge, so a request with a malformed number changes nothing.
void Bridge::add_live_ops() {
  add_op("master", [](Bridge& b, const Json& msg, const Reply& reply) {
    auto it = msg.find("on");
    // A message without "on" switches on.
    const bool on = it == msg.end() || truthy(*it);
    bool running;
    Json frame;
    // Declared outside the locked block so that the turn outlives the lock.
    std::unique_lock<std::mutex> turn;
    {
      std::lock_guard<std::recursive_mutex> g(b.lock());
      running = b.master(on);
      frame = b.state_frame();
      // The turn is taken while the lock is still held, so frames go out in the order of the state
      // changes they describe. The sending itself happens after the lock is released.
      turn = b.broadcast_turn();
    }
    b.broadcast(frame, turn);
    // Reports what master returned, which need not be what the message asked for.
    reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"running", running}});
  });
  add_op("devices", [](Bridge& b, const Json& msg, const Reply& reply) {
    auto it = msg.find("rescan");
    reply(with_type("devices", b.devices(it != msg.end() && truthy(*it))));
  });
  add_op("select_devices", [](Bridge& b, const Json& msg, const Reply& reply) {
    DeviceSelection c;
    auto in = msg.find("input"), out = msg.find("output");
    if (in != msg.end()) c.input = device_of(*in);
    if (out != msg.end()) c.output = device_of(*out);
    // Tells an absent field from a null one: {"input": null} asks for the automatic device and
    // sets this flag, while a message with neither field leaves it false.
    c.devices_given = in != msg.end() || out != msg.end();
    if (auto sr = msg.find("samplerate"); sr != msg.end())
      c.samplerate = truthy(*sr) ? std::optional<int>(int_of(*sr)) : std::nullopt;
    // Unlike the samplerate, a null here is not read as "no value": int_of throws a type failure.
    if (auto bs = msg.find("blocksize"); bs != msg.end()) c.blocksize = int_of(*bs);
    c.save = true;
    reply(with_type("devices", b.select_devices(c)));
  });
  add_op("samplerates", [](Bridge& b, const Json&, const Reply& reply) {
    reply(Json{{"type", "samplerates"}, {"rates", b.samplerate_support()}});
  });
  add_op("measure_latency", [](Bridge& b, const Json& msg, const Reply& reply) {
    auto it = msg.find("seconds");
    const double seconds = it != msg.end() ? float_of(*it) : 1.5;
    reply(with_type("latency", b.measure_latency(seconds)));
  });
  add_op("inject_f0", [](Bridge& b, const Json& msg, const Reply& reply) {
    auto f0 = msg.find("f0");
    // The frequency is the only required field; the duration falls back to 0.45 s.
    if (f0 == msg.end()) throw KeyError("f0");
    auto s = msg.find("seconds");
    const double freq = float_of(*f0);
    const double seconds = s != msg.end() ? float_of(*s) : 0.45;
    reply(with_type("pitch", b.inject_tone(freq, seconds)));
  });
}

}  // namespace vk
