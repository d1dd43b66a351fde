// The bridge's read-only frames: the parameter manifest, the meter frame and
// the unit readouts it carries. None of these takes the bridge lock.

#include <algorithm>
#include <utility>

#include "dsp/dynamics.hpp"
#include "engine/registry.hpp"
#include "pitch/autotune.hpp"
#include "server/bridge.hpp"
#include "server/readouts.hpp"
#include "song/adaptive.hpp"
#include "song/songfeed.hpp"

namespace vk {

// Joins two sources for each registered unit: the registry entry gives the family and microphone
// scope, and the unit in the live chain gives its spec and parameter metadata. A key in the
// registry must therefore also exist in the chain.
Json Bridge::manifest() {
  Json fam = Json::object();
  for (const auto& [k, v] : unit_families()) fam[k] = v;
  Json effects = Json::object();
  for (const UnitInfo& info : unit_registry()) {
    const std::string& key = info.key();
    const ParamGroup& u = chain_->unit(key);
    const GroupSpec& spec = u.spec();
    // Sorted on a copy, because the spec belongs to the unit and is only read here. The sort makes
    // the order independent of how the spec lists its entries.
    std::vector<std::string> pending = spec.pending;
    std::sort(pending.begin(), pending.end());
    Json e = Json::object();
    e["title"] = spec.title.empty() ? key : spec.title;
    e["family"] = info.family;
    e["phase"] = spec.phase;
    e["implemented"] = spec.implemented;
    e["pending"] = pending;
    e["scope"] = info.mic_insert ? "MIC 1" : "";
    e["rack"] = std::find(RACK_ORDER.begin(), RACK_ORDER.end(), key) != RACK_ORDER.end();
    e["params"] = u.meta();
    effects[key] = std::move(e);
  }
  Json m = Json::object();
  m["schema"] = 1;
  m["chain_order"] = CHAIN_ORDER;
  m["rack_order"] = RACK_ORDER;
  m["effects"] = std::move(effects);
  m["presets"] = preset_names();
  m["families"] = std::move(fam);
  m["meter_hz"] = METER_HZ;
  return m;
}

// The unit's own latency gets a separate key, because meter_frame merges these fields into a frame
// that has a latency_ms too.
Json Bridge::pitch_readout() {
  const auto& at = chain_->unit_as<Autotune>("autotune");
  Json out = at.readout();
  out["autotune_latency_ms"] = at.latency_ms();
  return out;
}

Json Bridge::song_readout() {
  // The shared pointer must live to the end of the method: layer is a raw pointer obtained from
  // the analyser. With no analyser or no layer, both estimates stay empty and their confidences
  // read 0.0.
  const std::shared_ptr<SongSense> sense = song_feed_->analyser();
  const AdaptiveLayer* layer = sense ? sense->adaptive() : nullptr;
  const std::optional<KeyEstimate> key = layer ? layer->last_key() : std::nullopt;
  const std::optional<TempoEstimate> tempo = layer ? layer->last_tempo() : std::nullopt;
  Json out = Json::object();
  out["key"] = chain_->get("autotune", "key");
  out["scale"] = chain_->get("autotune", "scale");
  out["bpm"] = chain_->get("echo", "bpm").get<double>();
  out["adaptive"] = adaptive_on_;
  out["key_conf"] = key ? key->confidence : 0.0;
  out["bpm_conf"] = tempo ? tempo->confidence : 0.0;
  out["key_source"] = adaptive_on_ ? "auto" : "manual";
  return out;
}

std::optional<double> Bridge::gain_reduction_db() {
  // A bypassed compressor, or a chain that has not processed a block yet, has no current gain to
  // report, so the answer is 0 dB and not a leftover value.
  const auto& comp = chain_->unit_as<Compressor>("compressor");
  if (comp.bypass() || chain_->blocks_processed() == 0) return 0.0;
  return readouts::gain_reduction_db(comp.last_min_gain(), comp.fval(Compressor::kMakeupDb));
}

Json Bridge::meter_frame() {
  // Each meter is loaded by itself, so the values in one frame may stem from neighbouring audio
  // blocks.
  const ChainMeters& m = chain_->meters();
  Json f = Json::object();
  f["type"] = "meters";
  f["mic1_peak"] = m.mic1_peak.load();
  f["mic2_peak"] = m.mic2_peak.load();
  f["out_peak"] = m.out_peak.load();
  f["clip"] = m.clip.load();
  f["limit_gr_db"] = m.limit_gr_db.load();
  f["xruns"] = m.xruns.load();
  f["running"] = running();
  f["engine"] = engine_label();
  f["latency_ms"] = latency_ms();
  f["mics_on"] = mics_on();
  f["preset"] = preset_name();
  // Readout fields follow in their own order; a name the frame already holds
  // (latency_ms) keeps its place and takes the readout's value.
  const Json pitch = pitch_readout();
  for (const auto& [k, v] : pitch.items()) f[k] = v;
  // The field is left out when there is no value.
  if (auto gr = gain_reduction_db()) f["comp_gr_db"] = *gr;
  return f;
}

}  // namespace vk
