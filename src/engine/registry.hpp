#pragma once
// The unit registry: one factory per key, in registry order.

#include <memory>
#include <string_view>

#include "base/param.hpp"

namespace vk {

/// A new instance of the registry class for `key` (nullptr for an unknown key).
std::unique_ptr<ParamGroup> make_unit(std::string_view key, double samplerate, int blocksize);

}  // namespace vk
