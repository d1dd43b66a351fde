#pragma once
// The desktop window's remembered geometry: the "window.json" state file, the
// runtime-error log beside it, and the rules that keep a saved position from
// ever opening the window where it cannot be seen.
//
// Everything here is plain data and file access; no window library is needed,
// so the rules are tested directly. Threads: any; a WindowStateFile is not
// shared between threads without the caller's lock.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vk {

inline constexpr int DEFAULT_W = 440;
inline constexpr int DEFAULT_H = 760;
inline constexpr int MIN_W = 360;
inline constexpr int MIN_H = 460;
inline constexpr int LAYOUT_VERSION = 2;
/// A coordinate at or below this is never a real position: a minimised window
/// on Windows reports (-32000, -32000).
inline constexpr int MINIMIZED_SENTINEL = -30000;
/// How much of the window must overlap the desktop to count as reachable.
inline constexpr int MIN_VISIBLE_W = 160;
inline constexpr int MIN_VISIBLE_H = 48;
/// With no desktop known, positions must lie strictly inside this bound.
inline constexpr int UNKNOWN_DESKTOP_LIMIT = 20000;
/// Window systems address at most this many pixels along an axis; a saved
/// size beyond it is not a size and falls back to the default.
inline constexpr int MAX_WINDOW_EXTENT = 32767;

/// A rectangle in desktop pixels.
struct Rect {
  long long x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

/// A JSON value as an integer the way a saved number is read: integers as
/// they are, finite floats without their fraction, booleans as 0/1, decimal
/// text ("  42 "); anything else, or a value outside 64-bit range, gives none.
std::optional<long long> json_to_int(const Json& v);

/// Whether a window at (x, y) of size w × h can be seen and grabbed. Missing
/// or unconvertible coordinates, and the minimised sentinel, are never
/// reachable; with no desktop known any position inside ±20000 is; otherwise
/// at least 160 × 48 pixels must overlap the desktop.
bool position_reachable(const Json* x, const Json* y, long long w, long long h,
                        const std::optional<Rect>& desktop);

/// The desktop written into log entries: "x, y, w, h", or "unknown".
std::string describe_desktop(const std::optional<Rect>& desktop);

/// The result of sanitising a loaded state.
struct SanitisedState {
  Json state;
  /// The position that was removed because it could not be reached.
  std::optional<std::pair<Json, Json>> removed;
  /// Saved sizes that were no size (text, objects, beyond MAX_WINDOW_EXTENT)
  /// and were replaced by the default: key and value as found.
  std::vector<std::pair<std::string, Json>> refused_sizes;
};

/// Anything but an object becomes {}; "w"/"h" become integers (defaults when
/// missing or unconvertible, at least MIN_W × MIN_H; an unconvertible one is
/// reported); an unreachable position is removed (the window then opens
/// centred) and reported.
SanitisedState sanitise_state(Json state, const std::optional<Rect>& desktop);

/// The window's geometry as the window library reports it.
struct WindowGeometry {
  long long width = 0, height = 0, x = 0, y = 0;
};

/// Where the state file and the logs live; no folder means nothing is saved
/// (and log entries go to standard error).
class WindowStateFile {
 public:
  explicit WindowStateFile(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  /// "VelmoraKaraoke" under %APPDATA% (or the home folder) on Windows,
  /// "velmora-karaoke" under $XDG_CONFIG_HOME (or ~/.config) elsewhere,
  /// created when missing; none when it cannot be created (then `why`, when
  /// given, says which folder and why).
  static std::optional<std::filesystem::path> default_dir(std::string* why = nullptr);

  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  std::optional<std::filesystem::path> path(const char* name) const;

  /// Reads "window.json": a missing, unreadable or malformed file gives {}
  /// (a malformed one is logged under "window-state", and so is a saved size
  /// that is no size). A size of another layout generation is reset to the
  /// default; an unreachable saved
  /// position is removed, logged under "window-geometry" and the cleaned
  /// state is saved at once.
  Json load(const std::optional<Rect>& desktop);

  /// Replaces "window.json" atomically with `state` (2-space indentation).
  /// False when there is no folder or the write failed (then logged).
  bool save(const Json& state);

  /// Appends "\n----- {stamp}  {where} -----\n{text}\n" to
  /// "runtime-errors.log"; with no folder, or one that cannot be written, the
  /// entry goes to standard error instead. Never throws, never truncates.
  void log_runtime_error(const std::string& where, const std::string& text) const noexcept;

  /// Stores the closing window's geometry into `state`: w/h raised to the
  /// minimum, layout 2, and x/y only when reachable (else removed and
  /// logged). Nothing is stored when the geometry is unknown. Returns whether
  /// anything was stored; the caller saves.
  bool remember_geometry(Json& state, const std::optional<WindowGeometry>& g,
                         const std::optional<Rect>& desktop) const;

 private:
  std::optional<std::filesystem::path> dir_;
};

/// The local time as "YYYY-MM-DD HH:MM:SS".
std::string local_stamp();

}  // namespace vk
