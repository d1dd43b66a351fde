/*
 * Turns PortAudio's device lists into plain DeviceTable values and chooses devices from them.
 * Enumeration goes through enumerate_devices(), which uses an installed replacement or else
 * pa_enumerate(); fresh_device_table() stores the result per ASIO choice and device_table() serves
 * it from there. The choosing functions only read the table they are given, so their pointers and
 * references live no longer than that table. Two locks are involved: pa_mutex() around library use
 * and cache_mutex() around the cache.
 */
#include "audio/devices.hpp"

#include <fmt/format.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "audio/pa_library.hpp"
#include "base/casefold.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"

namespace vk {

namespace {

DeviceTable pa_enumerate(bool enable_asio) {
  // Taken before the library hold and released after it, since locals are destroyed in reverse
  // order. It is recursive because a caller such as open_choice() may already own it.
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  PaLibrary lib(enable_asio);
  DeviceTable t;
  const int nhost = Pa_GetHostApiCount();
  // PortAudio returns a negative count on error; the clamp keeps the vector size valid, and the
  // loops below then do nothing.
  std::vector<bool> hidden(std::max(nhost, 0), false);
  for (int h = 0; h < nhost; ++h) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(h);
    // Declining ASIO removes its host API and devices from every table.
    hidden[h] = info && info->type == paASIO && !enable_asio;
    // Hidden APIs leave no gap here, so a row's hostapi_index is not a position in this list: with
    // API 1 of 0 to 2 hidden, API 2 sits at position 1.
    if (!hidden[h]) t.hostapis.push_back(info && info->name ? info->name : "?");
  }
  PaDeviceIndex din = Pa_GetDefaultInputDevice(), dout = Pa_GetDefaultOutputDevice();
  // A negative index means there is no default, so the optional stays empty. The default may also
  // belong to a hidden API and then matches no row.
  if (din >= 0) t.default_input = din;
  if (dout >= 0) t.default_output = dout;
  const int ndev = Pa_GetDeviceCount();
  for (int i = 0; i < ndev; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d) continue;
    bool known_api = d->hostApi >= 0 && d->hostApi < nhost;
    if (known_api && hidden[d->hostApi]) continue;
    const PaHostApiInfo* h = known_api ? Pa_GetHostApiInfo(d->hostApi) : nullptr;
    DeviceRow r;
    // The library's own number, not the row's position: skipped devices leave gaps, so rows are
    // looked up with find().
    r.index = i;
    // Copied into a string because PortAudio owns the text and frees it when the library
    // terminates, while the table lives on.
    r.name = d->name ? d->name : "";
    r.hostapi = h && h->name ? h->name : "?";
    r.hostapi_index = d->hostApi;
    r.max_input_channels = d->maxInputChannels;
    r.max_output_channels = d->maxOutputChannels;
    // 0.0 stands for an unknown rate; the sample rate choosers test for a value above zero and
    // fall back otherwise.
    r.default_samplerate = d->defaultSampleRate > 0 ? d->defaultSampleRate : 0.0;
    r.is_default_input = t.default_input && *t.default_input == i;
    r.is_default_output = t.default_output && *t.default_output == i;
    r.preferred = is_preferred_name(r.name);
    t.rows.push_back(std::move(r));
  }
  return t;
}

// Null selects PortAudio. It is atomic so that it can be swapped while other threads enumerate.
std::atomic<DeviceEnumerator> g_enumerator{nullptr};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Holds at most two tables, one with ASIO and one without. Each access must be made under
// cache_mutex().
std::map<bool, DeviceTable>& cache() {
  static std::map<bool, DeviceTable> c;
  return c;
}

int channels(const DeviceRow& r, bool input) { return input ? r.max_input_channels : r.max_output_channels; }

// Never returns, which is why callers may dereference their pointer right after the null check
// that leads here.
[[noreturn]] void no_device_with_index(const DeviceTable& t, int index) {
  std::string avail = "[";
  for (std::size_t i = 0; i < t.rows.size(); ++i)
    avail += (i ? ", (" : "(") + std::to_string(t.rows[i].index) + ", " + repr_str(t.rows[i].name) + ")";
  throw RuntimeError("no audio device with index " + std::to_string(index) + "; available: " + avail + "]");
}

// A chosen row that has no channel in the direction it is wanted for.
void check_channels(const DeviceRow& r, bool input) {
  if (channels(r, input) >= 1) return;
  const std::string direction = input ? "input" : "output";
  throw RuntimeError("device " + std::to_string(r.index) + " (" + repr_str(r.name) + ") has no " + direction +
                     " channels -- it cannot be used as an " + direction);
}

// One direction of `resolve_devices_in`: the chosen row and its reason.
const DeviceRow* resolve_side(const DeviceTable& t, bool input, std::optional<int> explicit_index,
                              const std::optional<std::string>& hostapi, std::string& reason) {
  const std::string direction = input ? "input" : "output";
  // An explicit index skips the host API filter and the preferences; it either works or throws,
  // with no fallback to another device.
  if (explicit_index) {
    const DeviceRow* r = t.find(*explicit_index);
    if (!r) no_device_with_index(t, *explicit_index);
    check_channels(*r, input);
    reason = "explicit";
    return r;
  }
  std::vector<const DeviceRow*> cands;
  for (const auto& r : t.rows)
    if (channels(r, input) >= 1) cands.push_back(&r);
  // The host API is a wish and not a condition: if no candidate has exactly this name, the full
  // candidate list stays in use.
  if (hostapi) {
    std::vector<const DeviceRow*> narrowed;
    for (auto* r : cands)
      if (r->hostapi == *hostapi) narrowed.push_back(r);
    if (!narrowed.empty()) cands = std::move(narrowed);
  }
  if (cands.empty()) throw RuntimeError("no device offers an " + direction + " channel");
  // A preferred interface beats the system default, and among several the first in enumeration
  // order wins.
  for (auto* r : cands)
    if (r->preferred) {
      reason = "preferred interface";
      return r;
    }
  std::optional<int> def = input ? t.default_input : t.default_output;
  // The default counts only if it is still a candidate, so one without channels in this direction
  // or outside the chosen host API is passed over.
  if (def)
    for (auto* r : cands)
      if (r->index == *def) {
        reason = "system default";
        return r;
      }
  reason = "first available";
  return cands.front();
}

std::optional<int> wasapi_match(const std::vector<DeviceRow>& devices, const DeviceRow* resolved,
                                bool input) {
  if (!resolved) return std::nullopt;
  std::string prefix = trim(resolved->name);
  // An empty prefix would match every WASAPI device.
  if (prefix.empty()) return std::nullopt;
  // The resolved name must be the beginning of the WASAPI name, not the reverse, because the
  // resolved one may be cut short: "Line (Stud" finds "Line (Studio)".
  std::vector<const DeviceRow*> hits;
  for (const auto& r : devices)
    if (r.hostapi == WASAPI_HOSTAPI && channels(r, input) >= 2 &&
        r.name.compare(0, prefix.size(), prefix) == 0)
      hits.push_back(&r);
  if (hits.empty()) return std::nullopt;
  // Picks the first channel pair of a device listed once per pair: with hits "X 3/4" at 12 and "X
  // 1/2" at 14, the answer is 14.
  for (auto* r : hits)
    if (r->name.find("1/2") != std::string::npos) return r->index;
  return hits.front()->index;
}

}  // namespace

Json DeviceTable::system_defaults() const {
  return Json{{"input", default_input ? Json(*default_input) : Json(nullptr)},
              {"output", default_output ? Json(*default_output) : Json(nullptr)}};
}

const DeviceRow* DeviceTable::find(int index) const {
  for (const auto& r : rows)
    if (r.index == index) return &r;
  return nullptr;
}

bool is_preferred_name(const std::string& name) {
  for (const auto& hint : PREFERRED_HINTS)
    if (contains_caseless(name, hint)) return true;
  return false;
}

DeviceTable enumerate_devices(bool enable_asio) {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces it in
  // between.
  DeviceEnumerator fn = g_enumerator.load();
  return fn ? fn(enable_asio) : pa_enumerate(enable_asio);
}

DeviceTable library_device_table(bool enable_asio) { return pa_enumerate(enable_asio); }

const DeviceRow& find_same_device(const DeviceTable& table, int index, const std::string& name,
                                  const std::string& hostapi, bool input) {
  if (table.rows.empty()) throw RuntimeError("PortAudio reported no audio devices at all");
  const DeviceRow* found = nullptr;
  // The index only breaks ties. With matching rows 2 and 5, index 5 first takes row 2 and then
  // replaces it with row 5; index 9 keeps row 2.
  for (const auto& r : table.rows)
    if (r.name == name && r.hostapi == hostapi && (!found || r.index == index)) found = &r;
  if (!found) no_device_with_index(table, index);
  check_channels(*found, input);
  return *found;
}

std::vector<DeviceSummary> list_devices(bool enable_asio) {
  std::vector<DeviceSummary> out;
  // Looping over the member keeps the whole temporary table alive until the loop ends.
  for (const auto& r : enumerate_devices(enable_asio).rows)
    out.push_back({r.index, r.name, r.hostapi, r.max_input_channels, r.max_output_channels});
  return out;
}

DeviceTable fresh_device_table(bool enable_asio) {
  // Enumerate outside the cache lock: it can take seconds on some systems.
  DeviceTable t = enumerate_devices(enable_asio);
  // A table without a single device is what a library that has not found
  // its devices yet reports: it is handed back but never kept.
  if (!t.rows.empty()) {
    // When two threads enumerate at once, the later store wins; both still get their own result
    // back.
    std::lock_guard<std::mutex> lock(cache_mutex());
    cache()[enable_asio] = t;
  }
  return t;
}

DeviceTable device_table(bool enable_asio, bool refresh) {
  if (!refresh) {
    // The lock ends with this block. fresh_device_table() takes the same non-recursive mutex, so
    // holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(cache_mutex());
    auto it = cache().find(enable_asio);
    if (it != cache().end()) return it->second;
  }
  return fresh_device_table(enable_asio);
}

ResolvedDevices resolve_devices_in(const DeviceTable& table, std::optional<int> input_device,
                                   std::optional<int> output_device,
                                   const std::optional<std::string>& hostapi) {
  if (table.rows.empty()) throw RuntimeError("PortAudio reported no audio devices at all");
  std::string in_reason, out_reason;
  // Input is resolved first, so its error is the one reported when both sides fail.
  const DeviceRow* in = resolve_side(table, true, input_device, hostapi, in_reason);
  const DeviceRow* out = resolve_side(table, false, output_device, hostapi, out_reason);
  ResolvedDevices r;
  r.input = in->index;
  r.output = out->index;
  r.note = Json{
      {"input", in_reason}, {"output", out_reason}, {"input_name", in->name}, {"output_name", out->name}};
  return r;
}

ResolvedDevices resolve_devices(std::optional<int> input_device, std::optional<int> output_device,
                                bool enable_asio, const std::optional<std::string>& hostapi) {
  // The table is a temporary that lasts until the call returns; the result holds copies of indices
  // and names, not pointers into it.
  return resolve_devices_in(device_table(enable_asio), input_device, output_device, hostapi);
}

std::optional<std::pair<int, int>> wasapi_shared_pair(const std::vector<DeviceRow>& devices, int mic,
                                                      int speaker) {
  const DeviceRow *m = nullptr, *s = nullptr;
  for (const auto& r : devices) {
    if (r.index == mic) m = &r;
    if (r.index == speaker) s = &r;
  }
  // If only one side is WASAPI, both go through the name match below, and an index missing from
  // the rows ends as no value there.
  if (m && s && m->hostapi == WASAPI_HOSTAPI && s->hostapi == WASAPI_HOSTAPI)
    return std::make_pair(mic, speaker);
  auto in = wasapi_match(devices, m, true);
  auto out = wasapi_match(devices, s, false);
  if (!in || !out) return std::nullopt;
  return std::make_pair(*in, *out);
}

std::string device_listing_line(const DeviceSummary& d) {
  // The widths are minimums: a longer host API name shifts the rest of its line. The device name
  // comes last because its length varies most.
  return fmt::format("  {:>3}  {:<16} in={:<3} out={:<3} {}", d.index, d.hostapi, d.max_input_channels,
                     d.max_output_channels, d.name);
}

std::vector<std::string> device_listing_lines(bool enable_asio) {
  std::vector<std::string> lines;
  for (const auto& d : list_devices(enable_asio)) lines.push_back(device_listing_line(d));
  return lines;
}

void set_device_enumerator(DeviceEnumerator fn) {
  // Stored before the cache is cleared; in the reverse order, a call between the two steps could
  // refill the cache from the old enumerator.
  g_enumerator.store(fn);
  std::lock_guard<std::mutex> lock(cache_mutex());
  cache().clear();
}

}  // namespace vk
