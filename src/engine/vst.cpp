#include "engine/vst.hpp"

#include "base/repr.hpp"

namespace vk {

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
}

Json VstSlot::load(const std::string& path) {
  plugin_path_ = path;
  plugin_name_.clear();
  if (path.rfind("builtin:", 0) == 0) plugin_name_ = path.substr(8);
  // No plug-in host is built into this program yet: the slot stays empty and
  // says why.
  load_error_ = "RuntimeError: no audio plug-in host is installed";
  return panel();
}

VstSlot& VstSlot::unload() {
  plugin_path_.clear();
  plugin_name_.clear();
  load_error_.clear();
  return *this;
}

Json VstSlot::panel() const {
  Json p = Json::object();
  p["label"] = label_;
  p["loaded"] = loaded();
  p["plugin"] = plugin_name_;
  p["path"] = plugin_path_;
  p["backend"] = "";
  p["error"] = load_error_;
  p["bypass"] = bypass();
  p["mix"] = fval(kMix);
  p["latency_samples"] = latency_samples();
  p["has_editor"] = false;
  p["params"] = Json::array();
  return p;
}

Json VstSlot::slot_state() const {
  Json s = state();
  s["plugin_path"] = plugin_path_;
  s["label"] = label_;
  s["plugin_params"] = Json::object();
  return s;
}

void VstSlot::load_slot_state(const Json& st, bool strict) {
  if (!st.is_object()) {
    load_state(st, strict);  // raises the group's "state must be a dict" failure
    return;
  }
  Json own = st;
  std::string path = own.contains("plugin_path") && own["plugin_path"].is_string()
                         ? own["plugin_path"].get<std::string>()
                         : "";
  if (own.contains("label") && own["label"].is_string()) label_ = own["label"].get<std::string>();
  own.erase("plugin_path");
  own.erase("plugin_params");
  own.erase("label");
  load_state(own, strict);
  if (path.empty()) {
    unload();
  } else if (path != plugin_path_) {
    load(path);
  }
}

VstRack::VstRack(double samplerate, int blocksize) {
  for (int i = 0; i < DEFAULT_SLOTS; ++i)
    slots_[i] = std::make_unique<VstSlot>(samplerate, blocksize, "SLOT " + std::to_string(i + 1));
}

int VstRack::latency_samples() const {
  int sum = 0;
  for (const auto& s : slots_) sum += s->latency_samples();
  return sum;
}

bool VstRack::any_loaded() const {
  for (const auto& s : slots_)
    if (s->loaded()) return true;
  return false;
}

Block VstRack::process(Block block) noexcept {
  if (!any_loaded()) return block;
  for (auto& s : slots_) block = s->run(block);
  return block;
}

void VstRack::reset() {
  for (auto& s : slots_) s->reset();
}

void VstRack::set_rate(double samplerate, int blocksize) {
  for (auto& s : slots_) s->set_rate(samplerate, blocksize);
}

Json VstRack::panels() const {
  Json out = Json::array();
  for (const auto& s : slots_) out.push_back(s->panel());
  return out;
}

Json VstRack::state() const {
  Json slots = Json::array();
  for (const auto& s : slots_) slots.push_back(s->slot_state());
  Json out = Json::object();
  out["slots"] = slots;
  return out;
}

void VstRack::load_state(const Json& st, bool strict) {
  if (!st.is_object() || !st.contains("slots") || !st["slots"].is_array()) return;
  const Json& list = st["slots"];
  for (size_t i = 0; i < list.size() && i < slots_.size(); ++i) slots_[i]->load_slot_state(list[i], strict);
}

}  // namespace vk
