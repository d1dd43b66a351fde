#pragma once
// Machine settings: this computer's preferences (audio devices, sample rate,
// block size, plug-in folders), kept apart from the rack state so a preset never
// carries a device number to another machine.
//
// Devices are remembered by name and host API as well as by number; the name
// wins when a choice is restored, because device numbers shift whenever
// something is plugged in or out. The file is replaced atomically and keys this
// build does not know are written back untouched.
//
// Threads: control threads only (the bridge calls it under its lock).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vk {

/// One row of the audio device table, in the table's field order. The audio
/// layer builds these from the audio library; the settings only match against
/// them, so tests can pass tables as plain data.
struct DeviceRow {
  int index = 0;
  std::string name;
  std::string hostapi;
  int hostapi_index = 0;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_samplerate = 0.0;
  bool is_default_input = false;
  bool is_default_output = false;
  bool preferred = false;

  /// The row as the JSON object the UI receives, fields in table order.
  Json to_json() const;
};

/// What `Settings::resolve_saved` found for the two directions.
struct SavedDevices {
  std::optional<int> input;
  std::optional<int> output;
  /// {"input": note, "output": note}: which rule matched each side.
  Json notes;
};

/// The keys and values used when nothing is saved, in declared order.
const Json& settings_defaults();

/// The default settings file: XDG_CONFIG_HOME (or ~/.config) on Unix, APPDATA
/// (or ~/AppData/Roaming) on Windows, then VelmoraKaraoke/settings.json.
std::filesystem::path settings_path();

/// The per-machine settings file and its contents.
class Settings {
 public:
  /// The given file, or `settings_path()`; `data` starts as the defaults.
  explicit Settings(std::optional<std::filesystem::path> file = std::nullopt);

  /// Reads the file. Never throws: a failure is recorded in `load_error` (and
  /// a torn or unreadable file leaves the defaults). A file that was read but
  /// is not valid JSON, or not an object, is first copied beside itself as
  /// "settings.json.bad" (the JSON failure's error says so), since the next
  /// save replaces it. A missing file changes nothing. Temporaries a killed
  /// save left in the folder are removed first.
  Settings& load();

  /// Writes `data` (indent 2, keys sorted, non-ASCII escaped) through
  /// `write_file_atomically`, creating the folder when missing. On failure
  /// the temporary file is removed, the old file is untouched and an OSError
  /// of the system's kind ("PermissionError", ...) escapes. Returns the path
  /// written.
  std::filesystem::path save();

  /// The stored value (even when it is null), else the default for a known
  /// key, else `fallback`.
  Json get(const std::string& key, const Json& fallback = nullptr) const;

  /// Stores a value without validating it; nothing is written until `save`.
  Json set(const std::string& key, Json value);

  /// Merges the object's keys into `data`.
  Settings& update(const Json& values);

  /// Records a device choice by number, name and host API; a side given as
  /// no value, or a number missing from `devices`, stores null and "" names.
  Settings& remember_devices(const std::vector<DeviceRow>& devices, std::optional<int> input,
                             std::optional<int> output);

  /// Finds the saved devices in `devices` again: by exact name and host API,
  /// then exact name, then partial name (case-insensitive), then number.
  SavedDevices resolve_saved(const std::vector<DeviceRow>& devices) const;

  std::filesystem::path path;  ///< the settings file
  Json data;                   ///< defaults overlaid by the file, unknown keys included
  std::string load_error;      ///< "" when the last load succeeded
};

}  // namespace vk
