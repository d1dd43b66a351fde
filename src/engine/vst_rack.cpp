// The board of four slots: latency, state and panels over the slots.
#include "engine/vst.hpp"

namespace vk {

VstRack::VstRack(double samplerate, int blocksize) {
  // Labels count from 1, so index 0 is "SLOT 1"; a saved state may replace them later.
  for (int i = 0; i < DEFAULT_SLOTS; ++i)
    slots_[i] = std::make_unique<VstSlot>(samplerate, blocksize, "SLOT " + std::to_string(i + 1));
}

int VstRack::latency_samples() const {
  int sum = 0;
  // The slots run in series, so their delays add up: 64, 0, 32 and 0 samples give 96.
  for (const auto& s : slots_) sum += s->latency_samples();
  return sum;
}

bool VstRack::any_loaded() const {
  for (const auto& s : slots_)
    if (s->loaded()) return true;
  return false;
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
  // Entries beyond the fourth are ignored, and a shorter list leaves the remaining slots as they
  // are. An entry that raises ends the loop with the earlier slots already changed, which is why
  // `check_state` exists.
  for (size_t i = 0; i < list.size() && i < slots_.size(); ++i) slots_[i]->load_slot_state(list[i], strict);
}

// Uses the same guards and pairing as `load_state`, so both look at exactly the same entries.
void VstRack::check_state(const Json& st, bool strict) const {
  if (!st.is_object() || !st.contains("slots") || !st["slots"].is_array()) return;
  const Json& list = st["slots"];
  for (size_t i = 0; i < list.size() && i < slots_.size(); ++i)
    VstSlot::check_slot_state(list[i], strict, slots_[i]->sr(), slots_[i]->blocksize());
}

}  // namespace vk
