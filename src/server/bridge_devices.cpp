// Device operations: the listing, choosing and persisting devices, the sample
// rates the driver accepts and the round-trip measurement.
// Enumeration opens nothing and is never fenced; everything that touches a
// device is.

#include <cmath>
#include <numbers>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/measure.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"
#include "server/bridge.hpp"

namespace vk {

namespace {

Json opt_json(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<int> saved_rate(const Settings& s) {
  const Json v = s.get("samplerate");
  if (v.is_number() && !v.is_boolean() && v.get<double>() >= 1.0 && v.get<double>() <= 1e7)
    return static_cast<int>(v.get<double>());
  return std::nullopt;
}

// Checks an explicitly chosen device the way opening would, before anything
// is remembered. The direction not being checked is made to look usable so
// only the chosen side can fail.
void check_choice(const DeviceTable& table, std::optional<int> index, bool input) {
  if (!index) return;
  DeviceTable t = table;
  for (auto& r : t.rows) {
    if (input)
      r.max_output_channels = std::max(r.max_output_channels, 1);
    else
      r.max_input_channels = std::max(r.max_input_channels, 1);
  }
  if (input)
    resolve_devices_in(t, index, std::nullopt);
  else
    resolve_devices_in(t, std::nullopt, index);
}

}  // namespace

Json Bridge::devices(bool refresh) {
  // No rack lock: a listing never waits for a master-on that is opening.
  const Settings settings = settings_view_.get();
  const Json samplerate = settings.get("samplerate");
  const Json blocksize = settings.get("blocksize");
  // The pair first, then the running flag and label: a start publishes its
  // pair only once it runs, so a new pair is never shown as not running.
  const auto [act_in, act_out] = active_devices();
  const bool live = running();
  const std::string engine = engine_label();
  Json out = Json::object();
  try {
    const DeviceTable table = device_table(enable_asio_, refresh);
    const SavedDevices saved = settings.resolve_saved(table.rows);
    Json rows = Json::array();
    for (const auto& r : table.rows) rows.push_back(r.to_json());
    out["devices"] = std::move(rows);
    out["hostapis"] = table.hostapis;
    out["system_defaults"] = table.system_defaults();
    out["saved"] = Json{{"input", opt_json(saved.input)},
                        {"output", opt_json(saved.output)},
                        {"notes", saved.notes},
                        {"samplerate", samplerate},
                        {"blocksize", blocksize}};
    out["active"] = Json{
        {"input", opt_json(act_in)}, {"output", opt_json(act_out)}, {"engine", engine}, {"running", live}};
  } catch (const Error& e) {
    out = Json::object();
    out["error"] = std::string(e.kind()) + ": " + e.what();
    out["devices"] = Json::array();
    out["hostapis"] = Json::array();
    out["system_defaults"] = Json{{"input", nullptr}, {"output", nullptr}};
    out["saved"] = Json{{"input", nullptr},
                        {"output", nullptr},
                        {"notes", Json::object()},
                        {"samplerate", samplerate},
                        {"blocksize", blocksize}};
    out["active"] = Json{{"input", nullptr}, {"output", nullptr}, {"engine", engine}, {"running", live}};
  }
  return out;
}

Json Bridge::select_devices(const DeviceSelection& choice) {
  const bool was_running = commit([&](const RackLock& lock, Publication&) {
    const DeviceTable table = device_table(enable_asio_);
    if (choice.devices_given) {
      // A device that does not exist, or lacks the direction, is refused
      // before anything is remembered.
      check_choice(table, choice.input, true);
      check_choice(table, choice.output, false);
    }
    Settings before = settings_;
    const int before_block = blocksize_.load();
    try {
      if (choice.devices_given) settings_.remember_devices(table.rows, choice.input, choice.output);
      if (choice.samplerate) settings_.set("samplerate", opt_json(*choice.samplerate));
      if (choice.blocksize) {
        settings_.set("blocksize", *choice.blocksize);
        blocksize_.store(*choice.blocksize);
      }
      if (choice.save) settings_.save();
    } catch (...) {
      // A settings file that cannot be written leaves the choice as it was.
      settings_ = std::move(before);
      blocksize_.store(before_block);
      throw;
    }
    publish_settings(lock);
    return running();
  });
  // The switch takes the rack lock again for each half of the restart.
  if (was_running) {
    master(false);
    master(true);
  }
  return devices(false);
}

Json Bridge::samplerate_support() {
  fence_check(true, "query supported sample rates");
  const DeviceTable table = device_table(enable_asio_);
  const SavedDevices saved = settings_view_.get().resolve_saved(table.rows);
  Json rates = Json::object();
  for (const auto& [rate, ok] : supported_samplerates(saved.input, saved.output, enable_asio_, true))
    rates[std::to_string(rate)] = ok;
  return rates;
}

Json Bridge::measure_latency(double seconds) {
  fence_check(true, "measure the round-trip latency (it emits a click)");
  RoundTripOptions o = commit([&](const RackLock&, Publication&) {
    if (running()) {
      throw AudioFenceError(
          "stop the master switch before measuring round-trip latency: the measurement needs the device "
          "to itself");
    }
    RoundTripOptions r;
    const DeviceTable table = device_table(enable_asio_);
    const SavedDevices saved = settings_.resolve_saved(table.rows);
    r.input_device = saved.input;
    r.output_device = saved.output;
    r.blocksize = blocksize_.load();
    r.samplerate = saved_rate(settings_);
    return r;
  });
  o.seconds = seconds;
  o.allow_audio = true;
  o.enable_asio = enable_asio_;
  return measure_roundtrip(o).to_json();
}

}  // namespace vk
