#pragma once
// Reading a request's fields the way every operation does: required fields,
// names, numbers given as numbers or as numeric text, and reply frames.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace vk::request {

/// The field's value; KeyError naming the field when it is missing.
const Json& required(const Json& msg, const char* field);
/// A name field as text: text as it is, any other value as its literal form.
std::string as_name(const Json& v);
/// The field naming the unit: `effect` when present (when true, with
/// `by_truth`), else `unit` (KeyError "unit" when missing).
const Json& effect_field(const Json& msg, bool by_truth);
/// A number as a float: numbers and numeric text; other text is a value
/// failure, every other JSON type a type failure.
double float_of(const Json& v);
/// A number as a whole number: integers, floats cut toward zero, and decimal
/// text; other text is a value failure, every other type a type failure.
int int_of(const Json& v);
/// A device field: null means automatic.
std::optional<int> device_of(const Json& v);
/// {"type": type, then the fields of `body`}.
Json with_type(const char* type, const Json& body);

}  // namespace vk::request
