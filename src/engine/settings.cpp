#include "engine/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/casefold.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"

namespace vk {

namespace fs = std::filesystem;

Json DeviceRow::to_json() const {
  return Json{{"index", index},
              {"name", name},
              {"hostapi", hostapi},
              {"hostapi_index", hostapi_index},
              {"max_input_channels", max_input_channels},
              {"max_output_channels", max_output_channels},
              {"default_samplerate", default_samplerate},
              {"is_default_input", is_default_input},
              {"is_default_output", is_default_output},
              {"preferred", preferred}};
}

const Json& settings_defaults() {
  static const Json defaults = {
      {"input_device", nullptr},
      {"input_device_name", ""},
      {"input_device_api", ""},
      {"output_device", nullptr},
      {"output_device_name", ""},
      {"output_device_api", ""},
      {"samplerate", nullptr},
      {"blocksize", 128},
      {"exclusive", false},
      {"enable_asio", true},
      {"preset", "boot"},
      {"song_dir", ""},
      {"vst_dirs", Json::array()},
      {"ui_theme", "dark"},
      // The whole-file key analysis: "blend" (onset-weighted) or "peaks" (song/key_peaks.hpp).
      {"song_key_method", "blend"},
  };
  return defaults;
}

fs::path settings_path() { return user_config_dir() / "settings.json"; }

Settings::Settings(std::optional<fs::path> file)
    : path(file ? *file : settings_path()), data(settings_defaults()) {}

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw RuntimeError("cannot open " + repr_str(p.string()) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw RuntimeError("cannot read " + repr_str(p.string()));
  return ss.str();
}

// The text written to disk: two-blank indent, keys sorted at every level,
// non-ASCII as \u escapes, closed by a newline.
std::string settings_text(const Json& data) {
  nlohmann::json sorted = nlohmann::json::parse(data.dump());
  return sorted.dump(2, ' ', true) + "\n";
}

// A saved device number: an integer, or a float holding one (files written by
// hand); anything else counts as not saved.
std::optional<int> saved_index(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  // Beyond the range of a device number (or not whole) is not a device number.
  const double d = v.get<double>();
  if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) || d != std::floor(d))
    return std::nullopt;
  return static_cast<int>(d);
}

std::string saved_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

const DeviceRow* row_with_index(const std::vector<DeviceRow>& devices, std::optional<int> index) {
  if (!index) return nullptr;
  for (const auto& r : devices)
    if (r.index == *index) return &r;
  return nullptr;
}

// One direction of `resolve_saved`; `input` picks the channel count to test.
std::optional<int> resolve_side(const std::vector<DeviceRow>& devices, bool input, const std::string& name,
                                const std::string& api, std::optional<int> index, std::string& note) {
  std::vector<const DeviceRow*> usable;
  for (const auto& r : devices)
    if ((input ? r.max_input_channels : r.max_output_channels) >= 1) usable.push_back(&r);
  note = "not saved";
  const DeviceRow* chosen = nullptr;
  if (!name.empty()) {
    std::vector<const DeviceRow*> exact;
    for (auto* r : usable)
      if (r->name == name) exact.push_back(r);
    if (!exact.empty() && !api.empty()) {
      for (auto* r : exact)
        if (r->hostapi == api) {
          chosen = r;
          break;
        }
      if (chosen) {
        note = "matched by name + host API";
      } else {
        chosen = exact.front();
        note = "matched by name, but " + repr_str(api) + " is gone -- using " + repr_str(chosen->hostapi);
      }
    } else if (!exact.empty()) {
      chosen = exact.front();
      note = "matched by name";
    } else {
      // Caseless by Unicode folding: "МИКРОФОН USB (2- Realtek)" holds "Микрофон USB".
      std::string want = fold_case(name);
      for (auto* r : usable) {
        // An unnamed row would be "contained" in every saved name.
        if (r->name.empty()) continue;
        std::string have = fold_case(r->name);
        if (have.find(want) != std::string::npos || want.find(have) != std::string::npos) {
          chosen = r;
          note = "matched by partial name";
          break;
        }
      }
    }
  }
  if (!chosen && index) {
    for (auto* r : usable)
      if (r->index == *index) {
        chosen = r;
        note = "matched by index (name changed)";
        break;
      }
  }
  // A saved name that matched nothing is reported as such, with or without a
  // saved number: "not saved" would hide that the device went away.
  if (!chosen && !name.empty())
    note = "saved device " + repr_str(name) + " is not connected; choosing automatically";
  if (!chosen) return std::nullopt;
  return chosen->index;
}

// A file that could be read but not used is copied beside itself before the
// first save replaces it, so the user's keys can still be recovered by hand.
// Returns the note for the load error.
std::string keep_unusable(const fs::path& path, const std::string& text) {
  fs::path bad = path;
  bad += ".bad";
  try {
    write_file_atomically(bad, text);
  } catch (const Error& e) {
    return "; it could not be kept as " + repr_str(bad.string()) + " (" + e.kind() + ": " + e.what() + ")";
  }
  return "; the unreadable file is kept as " + repr_str(bad.string());
}

}  // namespace

Settings& Settings::load() {
  std::error_code ec;
  if (!path.parent_path().empty()) remove_stale_temporaries(path.parent_path());
  if (!fs::exists(path, ec)) return *this;
  std::string text;
  try {
    text = read_file(path);
    Json parsed = parse_json(text);
    if (!parsed.is_object()) {
      load_error = "settings file is not a JSON object";
      keep_unusable(path, text);
      return *this;
    }
    Json merged = settings_defaults();
    for (auto it = parsed.begin(); it != parsed.end(); ++it) merged[it.key()] = it.value();
    data = std::move(merged);
    load_error.clear();
  } catch (const Error& e) {
    load_error = e.kind() + ": " + e.what();
    if (e.kind() == "ValueError") load_error += keep_unusable(path, text);
    data = settings_defaults();
  } catch (const std::exception& e) {
    load_error = std::string("RuntimeError: ") + e.what();
    data = settings_defaults();
  }
  return *this;
}

fs::path Settings::save() {
  write_file_atomically(path, settings_text(data));
  return path;
}

Json Settings::get(const std::string& key, const Json& fallback) const {
  if (data.contains(key)) return data.at(key);
  const Json& d = settings_defaults();
  if (d.contains(key)) return d.at(key);
  return fallback;
}

Json Settings::set(const std::string& key, Json value) {
  data[key] = value;
  return value;
}

Settings& Settings::update(const Json& values) {
  if (!values.is_object()) throw TypeError("settings update needs an object, got " + kind_name(values));
  for (auto it = values.begin(); it != values.end(); ++it) data[it.key()] = it.value();
  return *this;
}

Settings& Settings::remember_devices(const std::vector<DeviceRow>& devices, std::optional<int> input,
                                     std::optional<int> output) {
  auto store = [&](const char* prefix, std::optional<int> index) {
    std::string p(prefix);
    const DeviceRow* row = row_with_index(devices, index);
    data[p] = index ? Json(*index) : Json(nullptr);
    data[p + "_name"] = row ? row->name : std::string();
    data[p + "_api"] = row ? row->hostapi : std::string();
  };
  store("input_device", input);
  store("output_device", output);
  return *this;
}

SavedDevices Settings::resolve_saved(const std::vector<DeviceRow>& devices) const {
  SavedDevices out;
  std::string in_note, out_note;
  out.input = resolve_side(devices, true, saved_text(get("input_device_name")),
                           saved_text(get("input_device_api")), saved_index(get("input_device")), in_note);
  out.output =
      resolve_side(devices, false, saved_text(get("output_device_name")),
                   saved_text(get("output_device_api")), saved_index(get("output_device")), out_note);
  out.notes = Json{{"input", in_note}, {"output", out_note}};
  return out;
}

}  // namespace vk
