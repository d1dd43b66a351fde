// Fuzz target: arbitrary bytes as the desktop window's "window.json", judged
// against one of a few desktops, then a closing window's geometry stored into
// what was loaded.
//
// Input: the last byte picks the desktop, the 16 before it are the closing
// window's width, height, x and y (32-bit, as window systems report them);
// the rest is the file.
//
// Invariants: no crash or sanitizer report; loading never throws; the state is
// an object with layout 2 and a size of at least the minimum and at most what
// a window system has; a position survives only as a reachable pair; a
// position that loading removed is gone from the file on disk too; loading is
// idempotent (sanitising its result removes nothing); the window is created
// with the loaded size and position; a stored geometry keeps a position exactly
// when it is reachable.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "window/api.hpp"
#include "window/window_state.hpp"

namespace {

namespace fs = std::filesystem;
using vk::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& state_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vk-window-state-fuzz-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::optional<Json> read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    return vk::parse_json(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool sane_size(const Json& v, long long minimum) {
  return v.is_number_integer() && v.get<long long>() >= minimum &&
         v.get<long long>() <= vk::MAX_WINDOW_EXTENT;
}

void check_loaded(const Json& s, const std::optional<vk::Rect>& desktop) {
  check(s.is_object());
  check(s.contains("layout") && s["layout"] == vk::LAYOUT_VERSION);
  check(sane_size(s["w"], vk::MIN_W) && sane_size(s["h"], vk::MIN_H));
  check(s.contains("x") == s.contains("y"));
  if (s.contains("x")) {
    check(
        vk::position_reachable(&s["x"], &s["y"], s["w"].get<long long>(), s["h"].get<long long>(), desktop));
  }
  // Loading is idempotent: what it gives needs no further cleaning.
  const auto again = vk::sanitise_state(s, desktop);
  check(!again.removed && again.state == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::array<std::optional<vk::Rect>, 4> desktops = {
      std::nullopt, vk::Rect{0, 0, 1920, 1080}, vk::Rect{-1920, -200, 3840, 1280}, vk::Rect{0, 0, 1, 1}};
  const auto desktop = desktops[in.ConsumeIntegral<std::uint8_t>() % desktops.size()];
  vk::WindowGeometry closing;
  closing.width = in.ConsumeIntegral<std::int32_t>();
  closing.height = in.ConsumeIntegral<std::int32_t>();
  closing.x = in.ConsumeIntegral<std::int32_t>();
  closing.y = in.ConsumeIntegral<std::int32_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  const fs::path& dir = state_dir();
  const fs::path file = dir / "window.json";
  // The log is appended to for ever by design; each input starts without one.
  fs::remove(dir / "runtime-errors.log");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

  std::optional<Json> given;
  try {
    given = vk::parse_json(text);
  } catch (const std::exception&) {
  }
  const bool had_position = given && given->is_object() && (given->contains("x") || given->contains("y"));

  vk::WindowStateFile f(dir);
  const Json loaded = f.load(desktop);
  check_loaded(loaded, desktop);
  if (had_position && !loaded.contains("x")) {
    // The refused position was logged and does not stay on disk.
    check(fs::exists(dir / "runtime-errors.log"));
    const auto on_disk = read_json(file);
    check(on_disk && on_disk->is_object() && !on_disk->contains("x") && !on_disk->contains("y"));
  }

  // The window is created from the same state, read again through the Api.
  // A kept position stays as it was written ("100" stays text), so it is
  // compared as the window reads it.
  vk::Api api(vk::WindowStateFile(dir), desktop);
  const vk::WindowOptions o = api.window_options("Velmora Karaoke", "http://127.0.0.1:1/");
  check(o.width == loaded["w"].get<long long>() && o.height == loaded["h"].get<long long>());
  check(o.x.has_value() == loaded.contains("x") && o.y.has_value() == loaded.contains("y"));
  if (o.x) check(*o.x == vk::json_to_int(loaded["x"]) && *o.y == vk::json_to_int(loaded["y"]));

  // Closing stores the size raised to the minimum, and a position only when reachable.
  Json state = loaded;
  check(f.remember_geometry(state, closing, desktop));
  check(state["w"] == std::max<long long>(closing.width, vk::MIN_W));
  check(state["h"] == std::max<long long>(closing.height, vk::MIN_H));
  const Json cx = closing.x, cy = closing.y;
  const bool reachable = vk::position_reachable(&cx, &cy, closing.width, closing.height, desktop);
  check(state.contains("x") == reachable && state.contains("y") == reachable);
  if (reachable) check(state["x"] == closing.x && state["y"] == closing.y);
  return 0;
}
