#pragma once
// The unit registry: every unit is declared once here, in registry order
// (the order of the state's "effects" and of the manifest), with its signal
// position, its family and whether it runs on microphone 1's path. The chain
// order, the registry keys, the microphone inserts and the families listing
// are derived from this one table; a unit's key, title and parameter table
// come from its class's `Spec()`.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/param.hpp"

namespace vk {

/// One registered unit.
struct UnitInfo {
  const GroupSpec& (*spec)();  ///< key (`name`), title and parameter table
  std::unique_ptr<ParamGroup> (*make)(double samplerate, int blocksize);
  int position;        ///< place in the signal order; -1 for a group without an audio path
  const char* family;  ///< the page's family
  int family_rank;     ///< place in the families listing
  bool mic_insert;     ///< runs on microphone 1's path instead of the bus

  const std::string& key() const { return spec().name; }
};

/// Every unit, in registry order.
const std::vector<UnitInfo>& unit_registry();
/// Registry keys in registry order.
std::vector<std::string> registry_keys();
/// Keys of the units with a signal position, in signal order.
std::vector<std::string> signal_order();
/// Keys of the microphone inserts, in signal order.
std::vector<std::string> mic_inserted();
/// (key, family) for every unit, in listing order.
std::vector<std::pair<std::string, std::string>> unit_families();

/// A new instance of the registry class for `key` (nullptr for an unknown key).
std::unique_ptr<ParamGroup> make_unit(std::string_view key, double samplerate, int blocksize);

}  // namespace vk
