/*
 * Turns JSON values into the literal text quoted in messages, and names their kinds. `repr`
 * dispatches on the stored JSON type and calls itself for nested arrays and objects, leaving
 * floats and text to `repr_float` and `repr_str`. The functions keep no state and return new
 * strings.
 */
#include "base/repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vk {

std::string repr_float(double v) {
  if (std::isnan(v)) return "nan";
  // Infinities and NaN must leave before the layout below, which relies on finding an exponent in
  // the text.
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Both zeros compare equal to 0.0, so only the sign bit tells them apart.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest digits in scientific form, then laid out the way the messages
  // expect: fixed notation for exponents -4..15, scientific otherwise.
  char buf[64];
  // `to_chars` writes no terminator, so the string is built from the returned end pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  // With the sign removed, position 0 is the first digit and `point` counts digits only; the sign
  // returns at the end.
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp >= -4 && exp < 16) {
    int point = exp + 1;  // digits before the decimal point
    // Small values need zeros after the point: 0.00012 has digits "12" and exponent -4, so `point`
    // is -3 and three zeros go in front.
    if (point <= 0) {
      out = "0." + std::string(-point, '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      // Whole numbers are padded up to the point: 30.0 has the single digit "3" and `point` 2,
      // giving "30" and then ".0".
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    // The exponent gets a sign and at least two digits, so 0.00001 reads 1e-05.
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  }
  return neg ? "-" + out : out;
}

std::string repr_str(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    // A newline becomes a backslash and an n, keeping the text on one line; other control
    // characters pass through unchanged.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    // Unsigned values have their own case because those above the signed 64-bit maximum would turn
    // negative if read as `int64_t`.
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return repr_float(v.get<double>());
    case Json::value_t::string:
      return repr_str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(x);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(it.key()) + ": " + repr(it.value());
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_str(items[i]);
  }
  return out + "]";
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

}  // namespace vk
