#pragma once
// What the fuzz targets share: the invariant check, a scratch folder per run
// and state that lives from the first input to the end of the run.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vk::fuzz {

/// Aborts when an invariant fails, so libFuzzer keeps the input that broke it.
inline void check(bool ok) {
  if (!ok) std::abort();
}

/// A new empty folder under the temporary directory, named `stem` plus a
/// unique suffix.
inline std::filesystem::path scratch_dir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

/// The target's state, made on the first input and never destroyed (the run
/// ends by exiting, with no order to take it down in).
template <class World>
World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace vk::fuzz
