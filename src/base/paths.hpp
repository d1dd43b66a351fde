#pragma once
// Where the program's data and the user's files live.

#include <filesystem>

namespace vk {

namespace fs = std::filesystem;

/// The user's home folder (%USERPROFILE% on Windows, $HOME elsewhere; the
/// working folder when unset).
fs::path home_dir();
/// The folder holding this executable.
fs::path executable_dir();
/// Base of the shipped data (presets/, ui/): the executable's folder when it
/// holds presets/ (a packaged build), else the first parent that does, else the
/// source tree the program was built from.
fs::path app_dir();
/// The shipped presets folder (read only).
fs::path presets_dir();
/// The page files folder.
fs::path ui_dir();
/// Per-user folder: %APPDATA% (or ~/AppData/Roaming) on Windows,
/// $XDG_CONFIG_HOME (or ~/.config) elsewhere, then "VelmoraKaraoke".
fs::path user_config_dir();
/// The user's saved presets: user_config_dir()/presets.
fs::path presets_user_dir();

}  // namespace vk
