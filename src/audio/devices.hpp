#pragma once
// Device tables: what the machine's audio devices are, read from PortAudio
// without opening anything (never fenced), and the rules that choose an input
// and an output from a table. The choosing rules work on plain tables so they
// can be tested without hardware.
//
// Threads: control threads. The cache is shared by all of them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "engine/settings.hpp"

namespace vk {

/// Name fragments of the interface preferred when nothing was chosen,
/// matched case-insensitively as substrings of a device name.
inline const std::vector<std::string> PREFERRED_HINTS = {"ZenGo"};

/// The host API whose shared pair engine probing looks for.
inline constexpr const char* WASAPI_HOSTAPI = "Windows WASAPI";
inline constexpr const char* ASIO_HOSTAPI = "ASIO";

/// One enumeration: rows in enumeration order, host API names in host API
/// index order, and the library's default devices (no value when unknown).
struct DeviceTable {
  std::vector<DeviceRow> rows;
  std::vector<std::string> hostapis;
  std::optional<int> default_input;
  std::optional<int> default_output;

  /// {"input": index or null, "output": index or null}.
  Json system_defaults() const;
  /// The row with this index, or nullptr.
  const DeviceRow* find(int index) const;
};

/// The short listing entry of `list_devices`.
struct DeviceSummary {
  int index = 0;
  std::string name;
  std::string hostapi;
  int max_input_channels = 0;
  int max_output_channels = 0;
};

/// Whether some preferred hint is a case-insensitive substring of `name`.
bool is_preferred_name(const std::string& name);

/// A fresh enumeration from the library (or the test enumerator). Not fenced.
DeviceTable enumerate_devices(bool enable_asio = true);

/// Every device, freshly enumerated, not cached. Not fenced.
std::vector<DeviceSummary> list_devices(bool enable_asio = true);

/// The cached table for this ASIO choice; `refresh` enumerates again. Not fenced.
DeviceTable device_table(bool enable_asio = true, bool refresh = false);
/// A fresh enumeration; it becomes the cached table unless it lists no device
/// at all (what a library that has not found its devices yet reports). Not
/// fenced.
DeviceTable fresh_device_table(bool enable_asio = true);

/// The library's own enumeration, never the test enumerator's and never
/// cached: what a stream opening in the current initialisation numbers its
/// devices by. Initialises the library unless the caller holds it. Not fenced.
DeviceTable library_device_table(bool enable_asio = true);

/// The row of `table` that is the device named `name` under the host API
/// `hostapi` (the row numbered `index` when several are), for one direction.
/// Throws RuntimeError: "PortAudio reported no audio devices at all" for an
/// empty table, "no audio device with index ..." (listing what there is) when
/// no row has that name and host API, "device ... has no input channels ..."
/// when it lost them.
const DeviceRow& find_same_device(const DeviceTable& table, int index, const std::string& name,
                                  const std::string& hostapi, bool input);

/// A resolved device pair and why each side was chosen:
/// {"input", "output", "input_name", "output_name"}.
struct ResolvedDevices {
  int input = -1;
  int output = -1;
  Json note;
};

/// Chooses an input and an output from `table` without opening anything: an
/// explicit index wins (or fails), then the first preferred interface, the
/// system default, the first device with channels. `hostapi` narrows the
/// automatic choice when any candidate has it. Throws RuntimeError.
ResolvedDevices resolve_devices_in(const DeviceTable& table, std::optional<int> input_device,
                                   std::optional<int> output_device,
                                   const std::optional<std::string>& hostapi = std::nullopt);

/// `resolve_devices_in` on the cached table. Not fenced.
ResolvedDevices resolve_devices(std::optional<int> input_device = std::nullopt,
                                std::optional<int> output_device = std::nullopt, bool enable_asio = true,
                                const std::optional<std::string>& hostapi = std::nullopt);

/// The WASAPI devices of the same hardware as the resolved pair, matched by
/// name prefix (MME truncates names to 31 characters) among WASAPI devices
/// with at least 2 channels; a name containing "1/2" wins. No value when either
/// side finds nothing. Both already WASAPI: returned unchanged.
std::optional<std::pair<int, int>> wasapi_shared_pair(const std::vector<DeviceRow>& devices, int mic,
                                                      int speaker);

/// One line of the command-line device listing.
std::string device_listing_line(const DeviceSummary& d);
/// The command-line device listing, one line per device (opens nothing).
std::vector<std::string> device_listing_lines(bool enable_asio = true);

/// Replaces the library enumeration (tests pass tables as data); nullptr
/// restores PortAudio. Clears the cache.
using DeviceEnumerator = DeviceTable (*)(bool enable_asio);
void set_device_enumerator(DeviceEnumerator fn);

}  // namespace vk
