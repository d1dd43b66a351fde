// A plug-in slot's control side: loading, unloading, parameters, state.
#include "engine/vst.hpp"

#include <filesystem>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"
#include "engine/pedal_catalog.hpp"
#include "engine/pedal_host.hpp"

namespace vk {

namespace {

std::string failure_text(const vk_error& e) { return std::string(e.kind) + ": " + e.message; }

// An empty kind becomes "RuntimeError", so text built from the Error always has something before
// the colon.
Error host_failure(const vk_error& e) { return Error(e.kind[0] ? e.kind : "RuntimeError", e.message); }

}  // namespace

const GroupSpec& VstSlot::Spec() {
  static const GroupSpec spec{
      "vst",
      "Plugin slot",
      {p_bool("bypass", false, "BYPASS"), p_float("mix", 1.0, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "03",
      true};
  return spec;
}

VstSlot::VstSlot(double samplerate, int blocksize, std::string label)
    : Effect(Spec(), samplerate, blocksize), label_(std::move(label)) {
  bind(kBypass, "bypass");
  bind(kMix, "mix");
  // `process` steps through a block by this many frames, so it has to be set before an instance is
  // published.
  prepared_frames_ = blocksize;
  work_.reserve(blocksize, 2);
}

VstSlot::~VstSlot() { retire(); }

// A processing failure hides any load failure. The acquire load pairs with the release store in
// `process`, so `failure_` is completely written by the time its text is read here.
std::string VstSlot::load_error() const {
  if (failed_.load(std::memory_order_acquire)) return "process failed: " + failure_text(failure_);
  return load_error_;
}

Json VstSlot::load(const std::string& path, const std::string& backend) {
  // The old instance goes first. This also clears `failed_`, so an earlier processing failure
  // cannot mask the result of this load.
  retire();
  plugin_path_ = path;
  plugin_name_.clear();
  load_error_.clear();
  backend_.clear();
  pedal_ = nullptr;
  try {
    if (path.rfind(BUILTIN_PREFIX, 0) == 0)
      load_builtin(path.substr(std::string_view(BUILTIN_PREFIX).size()));
    else
      load_file(path, backend);
  } catch (const Error& e) {
    // The loaders set `owned_` before their last steps, so a failure may leave an instance that
    // was never published; it is destroyed here. Path and name stay, so the panel and the saved
    // state still name what was asked for.
    retire();
    backend_.clear();
    load_error_ = e.kind() + ": " + e.what();
  }
  return panel();
}

// An unknown key is recorded directly in `load_error_` and returns normally; later failures are
// thrown for `load` to turn into text.
void VstSlot::load_builtin(const std::string& key) {
  const PedalSpec* spec = find_pedal(key);
  if (!spec) {
    plugin_name_ = key;
    load_error_ = "no built-in pedal called " + repr_str(key);
    return;
  }
  plugin_name_ = std::string(spec->name);
  std::string why;
  const vk_host_api* host = first_host(&why);
  if (!host) throw RuntimeError("the plug-in host cannot be loaded: " + why);
  if (!host->has_builtin(key.c_str()))
    throw RuntimeError("this host build has no processor for " + repr_str(key));
  vk_error err{};
  vk_plugin* p = host->create_builtin(key.c_str(), &err);
  if (!p) throw host_failure(err);
  // `host_` has to be in place before anything can fail: `prepare` calls through it, and `retire`
  // destroys `owned_` through it.
  host_ = host;
  owned_ = p;  // retired by `load` if anything below fails
  prepare(p);
  // The catalogue defaults are written before `install` publishes the instance, so the first block
  // already runs with them. A refused default is ignored and does not stop the load.
  for (const auto& param : spec->params) {
    double landed = 0.0;
    vk_error refused{};
    host->set_param(p, std::string(param.name).c_str(), param.def, &landed, &refused);
  }
  pedal_ = spec;
  backend_ = std::string(host->backend) + "-builtin";
  install(host, p);
}

void VstSlot::load_file(const std::string& path, const std::string& backend) {
  plugin_name_ = std::filesystem::path(path).stem().string();
  std::string chosen = backend;
  // An empty backend means "pick one that is present". Having none is recorded as the slot's error
  // without throwing.
  if (chosen.empty()) {
    auto present = available_backend();
    if (!present) {
      load_error_ = NO_HOST_MESSAGE;
      return;
    }
    chosen = *present;
  }
  if (chosen != BACKENDS[0]) throw RuntimeError("the " + repr_str(chosen) + " backend is not driven yet");
  // The extension is compared in lower case, so "X.CLAP" is refused like "x.clap", before the host
  // is even fetched.
  if (lower(std::filesystem::path(path).extension().string()) == ".clap")
    throw RuntimeError("this build has no CLAP host, so " + repr_str(path) + " cannot be loaded");
  std::string why;
  const vk_host_api* host = first_host(&why);
  if (!host) throw RuntimeError("the plug-in host cannot be loaded: " + why);
  vk_error err{};
  vk_plugin* p = host->load_file(path.c_str(), &err);
  if (!p) throw host_failure(err);
  host_ = host;
  owned_ = p;
  prepare(p);
  backend_ = host->backend;
  install(host, p);
}

// Needs `host_` set. It throws without destroying `p`, which stays with the caller through
// `owned_`.
void VstSlot::prepare(vk_plugin* p) const {
  vk_error err{};
  if (!host_->prepare(p, sr(), blocksize(), &err)) throw host_failure(err);
}

// Call only while `active_` is null and no block is in flight: `process` uses `work_` and
// `prepared_frames_` without a lock. The pointer is stored last, so a block that sees the instance
// also sees buffers of the right size.
void VstSlot::install(const vk_host_api* host, vk_plugin* p) {
  host_ = host;
  owned_ = p;
  prepared_frames_ = blocksize();
  work_.reserve(prepared_frames_, 2);
  latency_.store(host->latency(p), std::memory_order_relaxed);
  active_.store(p, std::memory_order_seq_cst);
}

// Works from `owned_`, not `active_`, because a failed block nulls `active_` and leaves the
// instance to be freed here. The order matters: clear the pointer, wait out the running block,
// then destroy. On an empty slot it just resets the failure flag and latency.
void VstSlot::retire() {
  vk_plugin* old = owned_;
  active_.store(nullptr, std::memory_order_seq_cst);
  wait_for_block_boundary();
  if (old) host_->destroy(old);
  owned_ = nullptr;
  failed_.store(false, std::memory_order_relaxed);
  latency_.store(0, std::memory_order_relaxed);
}

VstSlot& VstSlot::unload() {
  retire();
  plugin_path_.clear();
  plugin_name_.clear();
  load_error_.clear();
  backend_.clear();
  pedal_ = nullptr;
  return *this;
}

vk_plugin* VstSlot::require_plugin() const {
  vk_plugin* p = active_.load(std::memory_order_acquire);
  if (!p) throw RuntimeError((label_.empty() ? std::string("vst") : label_) + ": no plugin loaded");
  return p;
}

void VstSlot::refresh_latency() {
  if (vk_plugin* p = active_.load(std::memory_order_acquire))
    latency_.store(host_->latency(p), std::memory_order_relaxed);
}

Json VstSlot::plugin_params() const {
  Json out = Json::array();
  // Loaded once for the whole loop. If the audio thread drops the instance meanwhile, the pointer
  // stays valid, since destruction happens only on the control side.
  vk_plugin* p = active_.load(std::memory_order_acquire);
  if (!p) return out;
  const int n = host_->param_count(p);
  for (int i = 0; i < n; ++i) {
    vk_param_info info{};
    if (!host_->param_info(p, i, &info)) continue;
    Json e = Json::object();
    e["name"] = info.name;
    e["label"] = info.label[0] ? info.label : info.name;
    e["value"] = info.numeric ? Json(info.value) : Json(info.text);
    e["units"] = info.units;
    // A built-in reports its range unconditionally and is typed "float"; a plug-in file gets "min"
    // and "max" only when the host says it has a range.
    if (pedal_) {
      e["min"] = info.min;
      e["max"] = info.max;
      e["type"] = "float";
    } else {
      e["type"] = info.numeric ? "float" : "other";
      if (info.has_range) {
        e["min"] = info.min;
        e["max"] = info.max;
      }
    }
    out.push_back(e);
  }
  return out;
}

Json VstSlot::set_plugin_param(const std::string& name, const Json& value) {
  vk_plugin* p = require_plugin();
  double v = 0.0;
  // Booleans are tested first and sent as 1.0 or 0.0; strings, null, lists and objects are refused
  // before the host is called.
  if (value.is_boolean())
    v = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number())
    v = value.get<double>();
  else
    throw ValueError(name + ": the host takes a number, not " + kind_name(value));
  double landed = 0.0;
  vk_error err{};
  if (!host_->set_param(p, name.c_str(), v, &landed, &err)) throw host_failure(err);
  // A parameter may change the plug-in's delay, so the cached figure is read again.
  refresh_latency();
  return landed;
}

Json VstSlot::panel() const {
  Json p = Json::object();
  p["label"] = label_;
  p["loaded"] = loaded();
  p["plugin"] = plugin_name_;
  p["path"] = plugin_path_;
  p["backend"] = backend_;
  p["error"] = load_error();
  p["bypass"] = bypass();
  p["mix"] = fval(kMix);
  p["latency_samples"] = latency_samples();
  p["has_editor"] = has_editor();
  p["params"] = plugin_params();
  return p;
}

bool VstSlot::has_editor() const {
  vk_plugin* p = active_.load(std::memory_order_acquire);
  return p && host_->has_editor(p);
}

VstSlot::EditorWindow VstSlot::show_editor() {
  vk_plugin* p = active_.load(std::memory_order_acquire);
  if (!p || !host_->has_editor(p))
    throw RuntimeError((plugin_name_.empty() ? std::string("this slot") : plugin_name_) +
                       " has no openable editor (the backend does not expose one)");
  vk_error err{};
  vk_editor* e = nullptr;
  if (!host_->open_editor(p, &e, &err)) throw host_failure(err);
  // The window object takes ownership of `e` and frees it in its destructor.
  return EditorWindow(host_, e);
}

bool VstSlot::open_editor() {
  // The temporary window lives to the end of this statement, so the editor is freed only after the
  // wait returns.
  show_editor().wait_closed();
  return true;
}

int VstSlot::latency_samples() const {
  // A bypassed or empty slot adds nothing to the board's total, though the cached value is kept
  // for when bypass ends.
  if (bypass() || !loaded()) return 0;
  return latency_.load(std::memory_order_relaxed);
}

void VstSlot::set_rate(double samplerate, int blocksize) {
  Effect::set_rate(samplerate, blocksize);
  vk_plugin* p = owned_;
  // An instance dropped by a failed block is still owned but not loaded. It is not prepared again
  // or put back; only the slot's own buffers follow the new size.
  if (!p || !loaded()) {
    prepared_frames_ = blocksize;
    work_.reserve(blocksize, 2);
    return;
  }
  // The instance is taken out of the audio path before it is prepared and `work_` is resized.
  // Blocks that run meanwhile pass through unchanged.
  active_.store(nullptr, std::memory_order_seq_cst);
  wait_for_block_boundary();
  try {
    prepare(p);
    install(host_, p);
  } catch (const Error& e) {
    retire();
    load_error_ = e.kind() + ": " + e.what();
  }
}

Json VstSlot::slot_state() const {
  Json s = state();
  s["plugin_path"] = plugin_path_;
  s["label"] = label_;
  Json params = Json::object();
  // Keyed by name, so if two parameters share a name the later one's value is kept.
  for (const auto& e : plugin_params()) params[e["name"].get<std::string>()] = e["value"];
  s["plugin_params"] = params;
  return s;
}

// Removes the keys the slot handles itself, leaving the parameter group only its own entries.
Json VstSlot::own_params(const Json& st) {
  Json own = st;
  own.erase("plugin_path");
  own.erase("plugin_params");
  own.erase("label");
  return own;
}

void VstSlot::check_slot_state(const Json& st, bool strict, double samplerate, int blocksize) {
  // A throwaway group with the same spec takes the values, so the real slot is untouched. A
  // non-object goes in as it is, to raise the same failure as a real load.
  ParamGroup scratch(Spec(), samplerate, blocksize);
  scratch.load_state(st.is_object() ? own_params(st) : st, strict);
}

void VstSlot::load_slot_state(const Json& st, bool strict) {
  if (!st.is_object()) {
    load_state(st, strict);  // raises the group's "state must be a dict" failure
    return;
  }
  std::string path =
      st.contains("plugin_path") && st["plugin_path"].is_string() ? st["plugin_path"].get<std::string>() : "";
  Json params =
      st.contains("plugin_params") && st["plugin_params"].is_object() ? st["plugin_params"] : Json::object();
  // The slot's own parameters go first: if they raise, the label and the plug-in have not been
  // touched yet.
  load_state(own_params(st), strict);
  if (st.contains("label") && st["label"].is_string()) label_ = st["label"].get<std::string>();
  // A missing or non-string path also ends up empty here, so such an entry empties the slot. A
  // path equal to the current one skips the load and keeps the instance.
  if (path.empty()) {
    unload();
  } else if (path != plugin_path_) {
    load(path);
  }
  // A failed load is already recorded on the slot, and there is no instance to take the saved
  // values.
  if (!loaded()) return;
  for (auto it = params.begin(); it != params.end(); ++it) {
    try {
      set_plugin_param(it.key(), it.value());
    } catch (const Error&) {
      // A parameter the plug-in no longer has or refuses keeps its value.
    }
  }
}

}  // namespace vk
