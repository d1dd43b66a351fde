#pragma once
// The built-in pedal catalogue: keys, names, groups, blurbs and parameter
// tables, in picker order. Plain data with no dependencies, so the plug-in
// host module compiles the same table the program lists.

#include <span>
#include <string_view>

namespace vk {

/// One pedal parameter: all are floats.
struct PedalParam {
  std::string_view name;
  std::string_view label;
  double min;
  double max;
  double def;
  std::string_view units;
};

struct PedalSpec {
  std::string_view key;
  std::string_view name;
  std::string_view group;
  std::string_view blurb;
  std::span<const PedalParam> params;
};

/// The sixteen built-in pedals, in catalogue order.
std::span<const PedalSpec> builtin_pedals();

/// The catalogue row of `key`, or null.
const PedalSpec* find_pedal(std::string_view key);

}  // namespace vk
