/*
 * Checks parameter values against their declarations and keeps the accepted ones in atomic slots.
 * Param::coerce turns a JSON value into its stored form or throws, and ParamGroup holds one slot
 * per declared parameter under the same index. set, set_at and load_state run coerce, then store,
 * then on_param_change. ramp_at and restore_raw bypass coerce, so their callers must supply values
 * that already suit the parameter.
 */
#include "base/param.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"

namespace vk {

namespace {

constexpr const char* kRangeTail = " (02-BAR.md section 3) -- values are refused, never clamped";

// Label for a declaration that gives none: the name passed through `upper`, with underscores
// turned into blanks.
std::string default_label(const std::string& name) {
  std::string out = upper(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Expects a number. Unsigned is tested before the signed fallback because 2^63 and above would
// turn negative as int64. Integers beyond 2^53 may be rounded.
double as_double(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return static_cast<double>(v.get<std::int64_t>());
}

}  // namespace

// The default label is built from the member `name`, since the argument `name_` has been moved
// from by then. The default value is not checked here; the ParamGroup constructor does that.
Param::Param(std::string name_, std::string_view type_, Json default_value_, Json min_, Json max_,
             std::string unit_, std::string curve_, std::string label_, std::vector<std::string> values_)
    : name(std::move(name_)),
      type(type_),
      default_value(std::move(default_value_)),
      min(std::move(min_)),
      max(std::move(max_)),
      unit(std::move(unit_)),
      curve(std::move(curve_)),
      label(label_.empty() ? default_label(name) : std::move(label_)),
      values(std::move(values_)) {}

// Bool and enum values come back unchanged once accepted. Numbers are first converted to the
// declared type and then held against the range, so the result always has the form that `store`
// reads.
Json Param::coerce(const Json& value) const {
  if (type == BOOL) {
    if (!value.is_boolean())
      throw ValueError(name + ": expected a bool, got " + repr(value) + " (" + kind_name(value) + ")");
    return value;
  }
  if (type == ENUM) {
    if (!value.is_string() || value_index(value.get_ref<const std::string&>()) < 0)
      throw ValueError(name + ": " + repr(value) + " is not one of " + repr_list(values));
    return value;
  }
  if (value.is_boolean()) throw ValueError(name + ": expected a number, got " + repr(value));
  // The range rule, naming `shown` as the refused value.
  auto check_range = [&](double v, const Json& shown) {
    // A null bound leaves that side open, and both bounds are inclusive: with 0 and 10, the value
    // 10 passes and 10.5 is refused.
    if (!min.is_null() && v < as_double(min))
      throw ValueError(name + ": " + repr(shown) + " is below the frozen minimum " + repr(min) + kRangeTail);
    if (!max.is_null() && v > as_double(max))
      throw ValueError(name + ": " + repr(shown) + " is above the frozen maximum " + repr(max) + kRangeTail);
  };
  Json out;
  if (type == INT) {
    // A float with a whole value counts as an integer: 3.0 becomes 3, 3.5 is refused. Infinity
    // equals its own floor, so it needs the separate finiteness test.
    if (value.is_number_float()) {
      double d = value.get<double>();
      if (!std::isfinite(d) || d != std::floor(d))
        throw ValueError(name + ": " + repr(value) + " is not an integer");
    } else if (!value.is_number_integer()) {
      throw ValueError(name + ": expected an int, got " + repr(value));
    }
    // A whole number outside 64 bits has no integer form: the range refuses
    // it as it was given.
    const double d = as_double(value);
    // The upper limit is exclusive for floats because INT64_MAX has no exact double and would
    // round up to 2^63, which does not fit. Unsigned values are compared as integers to avoid that
    // rounding.
    const bool fits = value.is_number_float()      ? d >= -0x1p63 && d < 0x1p63
                      : value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::uint64_t{INT64_MAX}
                                                   : true;
    if (!fits) {
      // The range goes first so that its message wins when a bound is broken; the general refusal
      // below serves parameters whose bounds let the value through.
      check_range(d, value);
      throw ValueError(name + ": " + repr(value) + " does not fit a 64-bit integer");
    }
    out = value.is_number_float()      ? static_cast<std::int64_t>(d)
          : value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                       : value.get<std::int64_t>();
  } else if (type == FLOAT) {
    if (!value.is_number()) throw ValueError(name + ": expected a number, got " + repr(value));
    double d = as_double(value);
    // NaN compares false with both bounds and would slip through the range check, so it has to be
    // stopped here.
    if (!std::isfinite(d)) throw ValueError(name + ": " + repr_float(d) + " is not finite");
    out = d;
  } else {
    throw ValueError(name + ": unknown param type " + repr_str(type));
  }
  check_range(as_double(out), out);
  return out;
}

Json Param::meta() const {
  Json m = Json::object();
  m["min"] = min;
  m["max"] = max;
  m["default"] = default_value;
  m["unit"] = unit;
  m["curve"] = curve;
  m["label"] = label;
  m["type"] = type;
  if (type == ENUM) m["values"] = values;
  return m;
}

// The position found here is what an enum's slot stores, and -1 means no match. Names compare
// exactly, case included.
int Param::value_index(std::string_view v) const {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == v) return static_cast<int>(i);
  return -1;
}

Param p_float(std::string name, Json def, Json min, Json max, std::string unit, std::string curve,
              std::string label) {
  return Param(std::move(name), FLOAT, std::move(def), std::move(min), std::move(max), std::move(unit),
               std::move(curve), std::move(label));
}
Param p_int(std::string name, Json def, Json min, Json max, std::string unit, std::string curve,
            std::string label) {
  return Param(std::move(name), INT, std::move(def), std::move(min), std::move(max), std::move(unit),
               std::move(curve), std::move(label));
}
// Null bounds mean that there is no range; the unit and curve are fixed fillers, so meta() has the
// same keys for these types too.
Param p_bool(std::string name, bool def, std::string label) {
  return Param(std::move(name), BOOL, def, nullptr, nullptr, "", "lin", std::move(label));
}
Param p_enum(std::string name, std::string def, std::vector<std::string> values, std::string label) {
  return Param(std::move(name), ENUM, std::move(def), nullptr, nullptr, "", "lin", std::move(label),
               std::move(values));
}

int GroupSpec::index_of(std::string_view n) const {
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].name == n) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> GroupSpec::names() const {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.name);
  return out;
}

// Defaults pass through coerce, so a declaration whose default breaks its own range throws here.
// They are stored directly, without on_param_change.
ParamGroup::ParamGroup(const GroupSpec& spec, double samplerate, int blocksize)
    : spec_(spec), sr_(samplerate), blocksize_(blocksize), slots_(spec.params.size()) {
  for (size_t i = 0; i < spec_.params.size(); ++i)
    store(static_cast<int>(i), spec_.params[i].coerce(spec_.params[i].default_value));
}

// Needs a value in the form coerce returns. Floats use `f`; the other types share `i`, bools as 0
// or 1 and enums as a position, so "high" in {"off", "low", "high"} stores 2. Relaxed order keeps
// each slot whole but promises nothing between slots: a reader may see one new value beside an old
// one.
void ParamGroup::store(int index, const Json& v) {
  const Param& p = spec_.params[index];
  Slot& s = slots_[index];
  if (p.type == FLOAT) {
    s.f.store(v.get<double>(), std::memory_order_relaxed);
  } else if (p.type == INT) {
    s.i.store(v.get<std::int64_t>(), std::memory_order_relaxed);
  } else if (p.type == BOOL) {
    s.i.store(v.get<bool>() ? 1 : 0, std::memory_order_relaxed);
  } else {
    s.i.store(p.value_index(v.get_ref<const std::string&>()), std::memory_order_relaxed);
  }
}

int ParamGroup::require(std::string_view n) const {
  int i = spec_.index_of(n);
  if (i < 0) throw KeyError(spec_.name + ": no parameter " + repr_str(n));
  return i;
}

Json ParamGroup::get(std::string_view n) const { return get_at(require(n)); }

Json ParamGroup::get_at(int index) const {
  const Param& p = spec_.params[index];
  if (p.type == FLOAT) return fval(index);
  if (p.type == INT) return ival(index);
  if (p.type == BOOL) return bval(index);
  return estr(index);
}

Json ParamGroup::set(std::string_view n, const Json& value) { return set_at(require(n), value); }

Json ParamGroup::set_at(int index, const Json& value) {
  // coerce throws before anything is stored, so a refused value leaves the old one in place.
  // on_param_change runs after the store and can read the new value. The caller gets the converted
  // value, such as 3 for 3.0 on an integer parameter.
  Json landed = spec_.params[index].coerce(value);
  store(index, landed);
  on_param_change(spec_.params[index].name);
  return landed;
}

// Writes the float slot without checking type, range or index, so `index` must belong to a FLOAT
// parameter. An exception out of on_param_change would end the program because of noexcept.
void ParamGroup::ramp_at(int index, double value) noexcept {
  slots_[index].f.store(value, std::memory_order_relaxed);
  on_param_change(spec_.params[index].name);
}

Json ParamGroup::state() const {
  Json s = Json::object();
  for (size_t i = 0; i < spec_.params.size(); ++i) s[spec_.params[i].name] = get_at(static_cast<int>(i));
  return s;
}

// Names are checked as a whole before the first value is set. Values are then applied in
// declaration order, not in the order of `st`, and a refused one throws with the earlier ones
// already set. Without `strict`, absent parameters keep their value.
ParamGroup& ParamGroup::load_state(const Json& st, bool strict) {
  if (!st.is_object()) throw ValueError(spec_.name + ": state must be a dict, got " + kind_name(st));
  std::vector<std::string> unknown;
  for (auto it = st.begin(); it != st.end(); ++it)
    if (spec_.index_of(it.key()) < 0) unknown.push_back(it.key());
  if (!unknown.empty())
    throw KeyError(spec_.name + ": unknown parameter(s) " + repr_list(sorted(unknown)) +
                   "; known: " + repr_list(sorted(spec_.names())));
  if (strict) {
    std::vector<std::string> missing;
    for (const auto& p : spec_.params)
      if (!st.contains(p.name)) missing.push_back(p.name);
    if (!missing.empty()) throw KeyError(spec_.name + ": missing parameter(s) " + repr_list(sorted(missing)));
  }
  for (size_t i = 0; i < spec_.params.size(); ++i) {
    auto it = st.find(spec_.params[i].name);
    if (it != st.end()) set_at(static_cast<int>(i), *it);
  }
  return *this;
}

Json ParamGroup::meta() const {
  Json m = Json::object();
  for (const auto& p : spec_.params) m[p.name] = p.meta();
  return m;
}

// Meant for values in the form state() produces: no coerce, no on_param_change, and unknown names
// are ignored.
void ParamGroup::restore_raw(const Json& st) {
  for (size_t i = 0; i < spec_.params.size(); ++i) {
    auto it = st.find(spec_.params[i].name);
    if (it != st.end()) store(static_cast<int>(i), *it);
  }
}

void ParamGroup::set_rate(double samplerate, int blocksize) {
  sr_ = samplerate;
  blocksize_ = blocksize;
}

// Confirms that an index fixed in a caller still belongs to the name it expects, so reordering a
// spec fails loudly. The bounds are tested first because they guard the lookup.
void ParamGroup::bind(int index, std::string_view n) const {
  if (index < 0 || index >= static_cast<int>(spec_.params.size()) || spec_.params[index].name != n)
    throw RuntimeError(spec_.name + ": parameter index " + std::to_string(index) + " is not " + repr_str(n));
}

Effect::Effect(const GroupSpec& spec, double samplerate, int blocksize)
    : ParamGroup(spec, samplerate, blocksize), bypass_index_(spec.index_of("bypass")) {}

// Throws KeyError when the spec declares no "bypass"; bypass_index_ is -1 in that case.
void Effect::set_bypass(bool on) { set("bypass", on); }

}  // namespace vk
