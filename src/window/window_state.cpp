/*
 * Turns whatever is stored in "window.json" into a size and position that can be opened, and
 * writes them back when the window closes. Loading parses the file, resets sizes of another
 * layout, then passes the state through the sanitiser, which settles the size first because the
 * reachability test needs it. Closing runs the same reachability test on the live geometry, so
 * both directions follow one rule. Problems with the state file or a position are logged and
 * replaced by defaults rather than thrown to the caller.
 */
#include "window/window_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

/// The saved size, or the default when it cannot be read as one (then
/// recorded in `refused`).
long long size_or_default(const Json& state, const char* key, long long fallback, long long minimum,
                          std::vector<std::pair<std::string, Json>>& refused) {
  // A missing key gives the default without a report, and a number below the minimum is raised
  // without one. With a default of 440 and a minimum of 360, a saved 200 gives 360, while 40000 or
  // "wide" gives 440 and is reported.
  long long v = fallback;
  if (state.contains(key)) {
    if (auto n = json_to_int(state[key]); n && *n <= MAX_WINDOW_EXTENT)
      v = *n;
    else
      refused.emplace_back(key, state[key]);
  }
  return std::max(v, minimum);
}

// An unset variable and one set to nothing both give an empty path, which is what makes the caller
// try its next choice.
fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? fs::path(v) : fs::path();
}

}  // namespace

std::optional<long long> json_to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Unsigned values count as integers too, so they are checked before the conversion:
    // 18446744073709551615 would otherwise come out as -1.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Converting a double outside the target's range is undefined behaviour. The bound sits a
    // little below 2^63 (about 9.223e18), so whatever passes can be cast; NaN and the infinities
    // fail the finite test.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>(), WHITE_SPACE);
    // from_chars does not accept a leading plus sign, so "+42" is read as "42".
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Parsing must consume the whole text: "42px" and "4.5" stop early and are refused, and digits
    // too large for 64 bits set the error code.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

bool position_reachable(const Json* x, const Json* y, long long w, long long h,
                        const std::optional<Rect>& desktop) {
  if (!x || !y) return false;
  const auto xi = json_to_int(*x), yi = json_to_int(*y);
  if (!xi || !yi) return false;
  // This comes before any desktop is considered, so the sentinel is refused whether or not the
  // desktop is known.
  if (*xi <= MINIMIZED_SENTINEL || *yi <= MINIMIZED_SENTINEL) return false;
  if (!desktop) {
    const auto inside = [](long long v) { return -UNKNOWN_DESKTOP_LIMIT < v && v < UNKNOWN_DESKTOP_LIMIT; };
    return inside(*xi) && inside(*yi);
  }
  const Rect& d = *desktop;
  // A saved coordinate may be anything a 64-bit integer holds: one past the
  // desktop's far edge overlaps nothing, and stopping there keeps x + w from
  // overflowing. Sizes are what a window system can have.
  if (*xi > d.x + d.w || *yi > d.y + d.h) return false;
  // The closing window's size arrives here as reported, without having passed the sanitiser, so it
  // is bounded before it is added to a coordinate.
  w = std::clamp<long long>(w, 0, MAX_WINDOW_EXTENT);
  h = std::clamp<long long>(h, 0, MAX_WINDOW_EXTENT);
  // Right edge of the intersection minus its left edge, negative when the two do not meet. On a
  // desktop 1920 wide starting at 0, a window 440 wide at x = 1800 overlaps by 1920 - 1800 = 120
  // and is refused; at x = 1760 it overlaps by exactly 160 and passes.
  const long long overlap_w = std::min(*xi + w, d.x + d.w) - std::max(*xi, d.x);
  const long long overlap_h = std::min(*yi + h, d.y + d.h) - std::max(*yi, d.y);
  return overlap_w >= MIN_VISIBLE_W && overlap_h >= MIN_VISIBLE_H;
}

std::string describe_desktop(const std::optional<Rect>& desktop) {
  if (!desktop) return "unknown";
  return fmt::format("{}, {}, {}, {}", desktop->x, desktop->y, desktop->w, desktop->h);
}

SanitisedState sanitise_state(Json state, const std::optional<Rect>& desktop) {
  SanitisedState out;
  if (!state.is_object()) state = Json::object();
  state["w"] = size_or_default(state, "w", DEFAULT_W, MIN_W, out.refused_sizes);
  state["h"] = size_or_default(state, "h", DEFAULT_H, MIN_H, out.refused_sizes);
  const Json* x = state.contains("x") ? &state["x"] : nullptr;
  const Json* y = state.contains("y") ? &state["y"] : nullptr;
  // One coordinate without the other also enters here: the absent one is a null pointer, which is
  // never reachable, so the lone one is removed as well. With neither present there is nothing to
  // report.
  if ((x || y) &&
      !position_reachable(x, y, state["w"].get<long long>(), state["h"].get<long long>(), desktop)) {
    // The values are copied out first because both pointers refer into `state` and dangle once the
    // keys are erased. An absent coordinate is recorded as JSON null.
    out.removed = std::make_pair(x ? *x : Json(), y ? *y : Json());
    state.erase("x");
    state.erase("y");
  }
  out.state = std::move(state);
  return out;
}

std::optional<fs::path> WindowStateFile::default_dir(std::string* why) {
#ifdef _WIN32
  fs::path base = env_dir("APPDATA");
  if (base.empty()) base = env_dir("USERPROFILE");
  fs::path dir = base / "VelmoraKaraoke";
#else
  fs::path base = env_dir("XDG_CONFIG_HOME");
  if (base.empty()) base = env_dir("HOME") / ".config";
  fs::path dir = base / "velmora-karaoke";
#endif
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code is_dir_ec;
  // Success is judged by the folder being there, not by the creation call's error, which is kept
  // only to explain a failure.
  if (!fs::is_directory(dir, is_dir_ec)) {
    if (why) {
      const std::error_code& cause = ec ? ec : is_dir_ec;
      *why = fmt::format("Cannot use {} for the window's state ({}); its size and position are not kept.",
                         dir.string(), cause ? cause.message() : "not a folder");
    }
    return std::nullopt;
  }
  return dir;
}

std::optional<fs::path> WindowStateFile::path(const char* name) const {
  if (!dir_) return std::nullopt;
  return *dir_ / name;
}

Json WindowStateFile::load(const std::optional<Rect>& desktop) {
  Json state = Json::object();
  if (const auto file = path("window.json")) {
    std::error_code ec;
    if (fs::exists(*file, ec)) {
      std::ifstream in(*file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      try {
        // Also catches a file that exists but could not be opened; the throw joins the same path
        // as a parse error.
        if (!in) throw std::runtime_error("cannot be read");
        state = parse_json(text.str());
        if (!state.is_object()) throw std::runtime_error("does not hold an object");
      } catch (const std::exception& e) {
        log_runtime_error("window-state", fmt::format("Ignored {}: {}", file->string(), e.what()));
        // Parsing may already have stored a non-object such as an array, and the keyed access
        // below needs an object.
        state = Json::object();
      }
    }
  }
  // An empty state lands here too, so a first start gets the defaults. Only the size is reset: a
  // layout 1 state of 900 x 700 becomes 440 x 760, keeps its x and y, and has them tested against
  // the new size.
  if (!state.contains("layout") || state["layout"] != LAYOUT_VERSION) {
    state["w"] = DEFAULT_W;
    state["h"] = DEFAULT_H;
    state["layout"] = LAYOUT_VERSION;
  }
  SanitisedState s = sanitise_state(std::move(state), desktop);
  // A refused size is only logged. Unless a position is removed too, the file keeps the bad value
  // and the next load reports it again.
  for (const auto& [key, value] : s.refused_sizes) {
    log_runtime_error("window-state",
                      fmt::format("Ignored the saved size \"{}\": {} is not a window size. Using {}.", key,
                                  dump_json(value), s.state[key].get<long long>()));
  }
  if (s.removed) {
    log_runtime_error(
        "window-geometry",
        fmt::format("Refused an off-screen saved position ({}, {}) (virtual screen {}). "
                    "Opening centred instead.",
                    dump_json(s.removed->first), dump_json(s.removed->second), describe_desktop(desktop)));
    save(s.state);
  }
  // A member of a local object is not moved implicitly on return, so without the move the JSON
  // would be copied.
  return std::move(s.state);
}

bool WindowStateFile::save(const Json& state) {
  const auto file = path("window.json");
  if (!file) return false;
  // Serialising is inside the block as well, so a failure there also becomes a logged false.
  try {
    write_file_atomically(*file, dump_json(state, 2) + "\n");
    return true;
  } catch (const std::exception& e) {
    log_runtime_error("window-state", fmt::format("Could not save {}: {}", file->string(), e.what()));
    return false;
  }
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // Both variants fill the caller's own buffer, unlike plain localtime, whose shared result
  // another thread could overwrite. Their arguments are in opposite order.
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void WindowStateFile::log_runtime_error(const std::string& where, const std::string& text) const noexcept {
  try {
    const std::string entry = "\n----- " + local_stamp() + "  " + where + " -----\n" + text + "\n";
    if (const auto file = path("runtime-errors.log")) {
      std::ofstream out(*file, std::ios::binary | std::ios::app);
      out << entry;
      // The stream buffers its output, so a full disk may show only once it is flushed; testing
      // before that could lose the entry without trying standard error.
      out.flush();
      if (out) return;
    }
    // No log to keep it in (no state folder, or one that cannot be written):
    // standard error is the last place it can still be seen.
    std::cerr << entry << std::flush;
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

bool WindowStateFile::remember_geometry(Json& state, const std::optional<WindowGeometry>& g,
                                        const std::optional<Rect>& desktop) const {
  if (!g) return false;
  state["w"] = std::max<long long>(g->width, MIN_W);
  state["h"] = std::max<long long>(g->height, MIN_H);
  state["layout"] = LAYOUT_VERSION;
  // Wrapped as JSON because the reachability test takes coordinates in the form the file holds
  // them.
  const Json x = g->x, y = g->y;
  // The test uses the reported size, not the raised one stored above: a window 300 wide is saved
  // as 360 but judged as 300.
  if (position_reachable(&x, &y, g->width, g->height, desktop)) {
    state["x"] = g->x;
    state["y"] = g->y;
  } else {
    // Drops any position remembered earlier, so a window closed while minimised at (-32000,
    // -32000) opens centred next time.
    state.erase("x");
    state.erase("y");
    log_runtime_error(
        "window-geometry",
        fmt::format("Did not save an unreachable position ({}, {}) size {}x{}; virtual screen {}.", g->x,
                    g->y, g->width, g->height, describe_desktop(desktop)));
  }
  return true;
}

}  // namespace vk
