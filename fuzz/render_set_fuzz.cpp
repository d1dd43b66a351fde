// Fuzz target: arbitrary text as the render tool's --set values, applied in
// order to one boot chain (one value per line).
//
// Invariants: no crash or sanitizer report; every refusal is one of the
// project's failures and changes nothing; an accepted value reads back as
// what landed.

#include <cstdint>
#include <sstream>
#include <string>

#include "app/render.hpp"
#include "base/error.hpp"
#include "engine/chain.hpp"
#include "fuzz_support.hpp"

using vk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vk::Chain* chain = vk::Chain::boot_chain().release();
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; std::getline(lines, line);) {
    const vk::Json before = chain->state();
    try {
      vk::Assignment a = vk::parse_assignment(line);
      vk::Json landed = chain->set(a.unit, a.param, a.value);
      check(chain->get(a.unit, a.param) == landed);
    } catch (const vk::Error&) {
      check(chain->state() == before);
    }
  }
  return 0;
}
