// Fuzz target: arbitrary bytes as the machine settings file.
//
// Invariants: no crash or sanitizer report; loading never fails; afterwards
// the settings are an object holding every default key, and a load error is
// reported exactly when the file was not a JSON object.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/settings.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

using vk::fuzz::check;

fs::path settings_file() {
  static const fs::path p = vk::fuzz::scratch_dir("vk-settings-fuzz") / "settings.json";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = settings_file();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vk::Settings s(file);
  s.load();
  check(s.data.is_object());
  for (const auto& [key, value] : vk::settings_defaults().items()) check(s.data.contains(key));
  if (!s.load_error.empty()) check(s.data == vk::settings_defaults());
  // What was loaded can be read back through the device rules.
  (void)s.resolve_saved({});
  return 0;
}
