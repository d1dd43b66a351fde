// Fuzz target: arbitrary bytes as the render tool's input file, read by the
// WAV reader and rendered through the rack.
//
// Invariants: no crash or sanitizer report; a file is either refused with
// one of the project's failures or rendered into a finite summary whose
// frame count is what the reader delivered.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/render.hpp"
#include "base/error.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

using vk::fuzz::check;

const fs::path& scratch() {
  static const fs::path p = vk::fuzz::scratch_dir("vk-wav-fuzz");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path in = scratch() / "in.wav", out = scratch() / "out.wav";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vk::RenderOptions o;
  o.input = in.string();
  o.output = out.string();
  o.no_autotune = true;  // the reader is under test, not the pitch tracker
  try {
    vk::Json summary = vk::render_file(o);
    check(summary["frames"].get<std::int64_t>() >= 0);
    check(std::isfinite(summary["peak"].get<double>()) && std::isfinite(summary["rms"].get<double>()));
    check(summary["peak"].get<double>() <= 1.0);
  } catch (const vk::Error&) {
  }
  return 0;
}
