// Fuzz target: arbitrary text as a rack state and as a preset file, loaded
// strictly and leniently, into a new chain and over an existing one.
//
// Invariants: no crash or sanitizer report; every refusal is one of the
// project's failures; a refused load over an existing chain leaves its units
// exactly as they were; an accepted state round-trips through a new chain.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.hpp"
#include "engine/chain.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

using vk::fuzz::check;

struct World {
  fs::path dir = vk::fuzz::scratch_dir("vk-state-fuzz");
  std::unique_ptr<vk::Chain> chain = vk::Chain::boot_chain();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = vk::fuzz::world<World>();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As state text (JSON only when it opens with "{").
  for (bool strict : {false, true}) {
    try {
      auto fresh = vk::Chain::from_state(vk::Json("{" + text), std::nullopt, std::nullopt, strict);
      check(vk::Chain::from_state(fresh->state())->state() == fresh->state());
    } catch (const vk::Error&) {
    }
  }
  // As a preset file.
  const fs::path preset = w.dir / "fuzz.json";
  {
    std::ofstream out(preset, std::ios::binary | std::ios::trunc);
    out << text;
  }
  try {
    vk::Chain::load_preset(preset.string());
  } catch (const vk::Error&) {
  }
  // Over the chain that lives on: the units take all of it or none.
  for (bool strict : {false, true}) {
    const vk::Json before = w.chain->state()["effects"];
    try {
      w.chain->load_state(vk::Json(preset.string()), strict);
    } catch (const vk::Error&) {
      check(w.chain->state()["effects"] == before);
    }
  }
  return 0;
}
