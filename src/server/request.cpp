/*
 * Turns loosely typed JSON fields into C++ values without keeping any state. The converters test
 * the JSON type first, then parse, and report failure by exception: KeyError for a missing field,
 * ValueError for an unusable value, TypeError for an unsuitable type.
 */
#include "server/request.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"

namespace vk::request {

// The reference points into `msg`, so it must not outlive the message.
const Json& required(const Json& msg, const char* field) {
  auto it = msg.find(field);
  if (it == msg.end()) throw KeyError(field);
  return *it;
}

std::string as_name(const Json& v) { return v.is_string() ? v.get<std::string>() : repr(v); }

const Json& effect_field(const Json& msg, bool by_truth) {
  auto it = msg.find("effect");
  // With `by_truth`, an `effect` that is present but not truthy gives way to `unit`; without it,
  // presence alone decides.
  if (it != msg.end() && (!by_truth || truthy(*it))) return *it;
  return required(msg, "unit");
}

double float_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    char* end = nullptr;
    errno = 0;
    const double d = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);
    // The whole text must be consumed, so "1.5x" fails. strtod also accepts "nan" and "inf", so a
    // caller that needs a finite number has to check for itself.
    if (!t.empty() && end && *end == '\0' && errno != ERANGE) return d;
    throw ValueError("could not convert string to float: " + repr_str(v.get<std::string>()));
  }
  throw TypeError("float() argument must be a string or a real number, not " + repr_str(kind_name(v)));
}

int int_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) throw ValueError("integer out of range: " + repr(v));
    return static_cast<int>(i);
  }
  if (v.is_number()) {
    // Cutting comes before the range check: -2.7 gives -2, and 2147483647.9 still fits. NaN and
    // infinity are refused here, since casting them to int is undefined.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX)
      throw ValueError("cannot convert float " + repr(v) + " to integer");
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    char* end = nullptr;
    errno = 0;
    // Text is stricter than numbers: "2.7" stops at the point and fails, while the number 2.7
    // gives 2.
    const long long i = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
    if (!t.empty() && end && *end == '\0' && errno != ERANGE && i >= INT32_MIN && i <= INT32_MAX)
      return static_cast<int>(i);
    throw ValueError("invalid literal for int() with base 10: " + repr_str(v.get<std::string>()));
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not " +
                  repr_str(kind_name(v)));
}

std::optional<int> device_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return int_of(v);
}

Json with_type(const char* type, const Json& body) {
  Json f = Json{{"type", type}};
  // A "type" field inside `body` would replace the one set above.
  for (const auto& [k, v] : body.items()) f[k] = v;
  return f;
}

}  // namespace vk::request
