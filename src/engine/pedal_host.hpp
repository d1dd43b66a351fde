#pragma once
// Finding and loading the plug-in host module (libvelmora-pedals.so beside
// the program, velmora-pedals.dll on Windows), the folder scan for plug-in
// files and the built-in pedal picker. Control threads only: loading the
// module may take long.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/pedal_abi.h"

namespace vk {

/// The host packages, in order of preference: our JUCE module drives plug-in
/// files and provides the built-in pedals; Carla is only detected.
inline const std::vector<std::string> BACKENDS = {"juce", "carla"};
inline const std::vector<std::string> PLUGIN_SUFFIXES = {".vst3", ".dll", ".component", ".so", ".clap"};
inline constexpr const char* BUILTIN_PREFIX = "builtin:";

#ifdef _WIN32
inline constexpr const char* PEDAL_HOST_MODULE = "velmora-pedals.dll";
#else
inline constexpr const char* PEDAL_HOST_MODULE = "libvelmora-pedals.so";
#endif

/// The first sentence of the error a slot shows when a file is loaded with no
/// host present; the rest says how to get one.
inline constexpr const char* NO_HOST_MESSAGE =
    "no plugin host installed. The plug-in host comes with the program as libvelmora-pedals.so "
    "(velmora-pedals.dll on Windows) beside it: rebuild with JUCE 7 and Rubber Band installed "
    "(Debian: juce-modules-source, librubberband-dev) or reinstall the program.";

/// Each identifier of BACKENDS to whether its package is present, found
/// without loading anything.
Json backends();
/// The first present identifier, or none.
std::optional<std::string> available_backend();

/// The loaded first host, or null with `why` set. Loads the module once and
/// keeps it for the life of the process.
const vk_host_api* first_host(std::string* why = nullptr);

/// Plug-in files below `dirs` (DEFAULT_SCAN_DIRS when empty), never loading
/// any: [{"path","name","suffix","dir"}].
Json scan_plugins(const std::vector<std::string>& dirs = {});
/// The default folders for this kind of system.
std::vector<std::string> default_scan_dirs();

/// The picker: [{"id","name","group","blurb","params"}] for each pedal the
/// first host provides; empty when it cannot be loaded.
Json builtin_catalog();

/// Test seam: stands `api` in for the first host (null: no host present)
/// until `restore_first_host` is called.
void replace_first_host(const vk_host_api* api);
void restore_first_host();

}  // namespace vk
