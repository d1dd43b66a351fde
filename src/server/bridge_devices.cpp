// Device operations: the listing, choosing and persisting devices, the sample
// rates the driver accepts, the round-trip measurement, and the tone probe.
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

constexpr double TONE_MAX_S = 10.0;
constexpr double TONE_PEAK = 0.22;
constexpr int TONE_HARMONICS = 8;

}  // namespace

Json Bridge::devices(bool refresh) {
  Json samplerate, blocksize;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    samplerate = settings_.get("samplerate");
    blocksize = settings_.get("blocksize");
  }
  const bool live = running();
  const std::string engine = engine_label();
  Json out = Json::object();
  try {
    const DeviceTable table = device_table(enable_asio_, refresh);
    SavedDevices saved;
    std::optional<int> act_in, act_out;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      saved = settings_.resolve_saved(table.rows);
      act_in = active_in_;
      act_out = active_out_;
    }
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
  bool was_running = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const DeviceTable table = device_table(enable_asio_);
    if (choice.devices_given) {
      // A device that does not exist, or lacks the direction, is refused
      // before anything is remembered.
      check_choice(table, choice.input, true);
      check_choice(table, choice.output, false);
    }
    Settings before = settings_;
    const int before_block = blocksize_;
    try {
      if (choice.devices_given) settings_.remember_devices(table.rows, choice.input, choice.output);
      if (choice.samplerate) settings_.set("samplerate", opt_json(*choice.samplerate));
      if (choice.blocksize) {
        settings_.set("blocksize", *choice.blocksize);
        blocksize_ = *choice.blocksize;
      }
      if (choice.save) settings_.save();
    } catch (...) {
      // A settings file that cannot be written leaves the choice as it was.
      settings_ = std::move(before);
      blocksize_ = before_block;
      throw;
    }
    was_running = running();
  }
  if (was_running) {
    master(false);
    master(true);
  }
  return devices(false);
}

Json Bridge::samplerate_support() {
  fence_check(true, "query supported sample rates");
  std::optional<int> in, out;
  {
    const DeviceTable table = device_table(enable_asio_);
    std::lock_guard<std::recursive_mutex> g(lock_);
    const SavedDevices saved = settings_.resolve_saved(table.rows);
    in = saved.input;
    out = saved.output;
  }
  Json rates = Json::object();
  for (const auto& [rate, ok] : supported_samplerates(in, out, enable_asio_, true))
    rates[std::to_string(rate)] = ok;
  return rates;
}

Json Bridge::measure_latency(double seconds) {
  fence_check(true, "measure the round-trip latency (it emits a click)");
  RoundTripOptions o;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (running()) {
      throw AudioFenceError(
          "stop the master switch before measuring round-trip latency: the measurement needs the device "
          "to itself");
    }
    const DeviceTable table = device_table(enable_asio_);
    const SavedDevices saved = settings_.resolve_saved(table.rows);
    o.input_device = saved.input;
    o.output_device = saved.output;
    o.blocksize = blocksize_;
    o.samplerate = saved_rate(settings_);
  }
  o.seconds = seconds;
  o.allow_audio = true;
  o.enable_asio = enable_asio_;
  return measure_roundtrip(o).to_json();
}

Json Bridge::inject_tone(double f0, double seconds) {
  fence_probe("inject a tone");
  if (!std::isfinite(f0) || f0 <= 0.0)
    throw ValueError("f0 must be a finite frequency above 0 Hz, got " + repr_float(f0));
  if (!(seconds <= TONE_MAX_S))
    throw ValueError("tone injection is capped at " + repr_float(TONE_MAX_S) + " s, got " +
                     repr_float(seconds));
  const double sr = chain_->sr();
  const double want = std::nearbyint(seconds * sr);
  if (!(want >= 1.0)) throw ValueError("a tone of " + repr_float(seconds) + " s has no samples");
  const auto n = static_cast<std::size_t>(want);
  std::vector<double> x(n, 0.0);
  double peak = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / sr;
    double v = 0.0;
    for (int h = 1; h <= TONE_HARMONICS; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
    x[k] = v;
    peak = std::max(peak, std::abs(v));
  }
  const double scale = peak > 0.0 ? TONE_PEAK / peak : 0.0;
  const auto r = static_cast<std::size_t>(std::max(1.0, std::floor(0.01 * sr)));
  std::vector<float> signal(n);
  for (std::size_t k = 0; k < n; ++k) {
    double v = x[k] * scale;
    const double step = r > 1 ? static_cast<double>(r - 1) : 1.0;
    if (k < r) v *= static_cast<double>(k) / step;                  // 0 ... 1 inclusive
    if (n - 1 - k < r) v *= static_cast<double>(n - 1 - k) / step;  // 1 ... 0 inclusive
    signal[k] = static_cast<float>(v);
  }
  render_probe(std::move(signal), false);
  return pitch_readout();
}

}  // namespace vk
