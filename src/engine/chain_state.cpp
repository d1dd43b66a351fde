// Chain state, presets and loading with roll-back.

#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"
#include "engine/chain.hpp"

namespace vk {

namespace {

// Any failure to open, not just a missing file, becomes FileNotFoundError. Binary mode hands the
// bytes on without line-ending translation.
std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError("no such file: " + repr_str(path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A map stays a map; text beginning with "{" (after blanks) is JSON; any
// other text is a file path holding JSON.
Json resolve_state(const Json& state) {
  // Values that are not text, including null and arrays, pass through unchecked; `load_state`
  // refuses whatever is not a map.
  if (!state.is_string()) return state;
  const std::string& text = state.get_ref<const std::string&>();
  size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank text leaves `first` at npos and so is taken as a path. For "  {}" `first`
  // is 2, and the text is parsed as JSON.
  std::string body = (first != std::string::npos && text[first] == '{') ? text : read_text_file(text);
  try {
    return parse_json(body);
  } catch (const ValueError& e) {
    std::string where = (first != std::string::npos && text[first] == '{') ? "state" : text;
    throw ValueError(where + ": " + e.what());
  }
}

}  // namespace

Json Chain::state() const {
  Json effects = Json::object();
  // `keys_` and `units_` run in parallel, so index i must name the same unit in both.
  for (size_t i = 0; i < units_.size(); ++i) effects[keys_[i]] = units_[i]->state();
  Json s = Json::object();
  s["schema"] = STATE_SCHEMA;
  s["effects"] = effects;
  s["source"] = source_->state();
  s["vst"] = vst_->state();
  return s;
}

std::string Chain::to_json(int indent) const { return dump_json(state(), indent); }

// Works in three stages: check the whole state, apply the units under a snapshot, then load the
// source and the plug-in slots. An exception from the checks leaves the chain unchanged.
Chain& Chain::load_state(const Json& input, bool strict) {
  Json st = resolve_state(input);
  if (!st.is_object()) throw ValueError("state must be a dict/JSON, got " + kind_name(st));
  // A state without a "schema" entry is accepted; only a differing value is refused.
  if (st.contains("schema") && st["schema"] != Json(STATE_SCHEMA))
    throw ValueError("state schema " + repr(st["schema"]) + " != 1");
  if (!st.contains("effects") || st["effects"].is_null()) throw KeyError("state has no 'effects' section");
  const Json& effects = st["effects"];
  if (!effects.is_object()) throw ValueError("state 'effects' must be a dict, got " + kind_name(effects));
  std::vector<std::string> unknown, missing;
  // Unknown units are refused even when `strict` is false, whereas missing ones matter only in
  // strict mode.
  for (auto it = effects.begin(); it != effects.end(); ++it)
    if (unit_index(it.key()) < 0) unknown.push_back(it.key());
  if (!unknown.empty())
    throw KeyError("unknown unit(s) " + repr_list(sorted(unknown)) + "; known: " + repr_list(sorted(keys_)));
  if (strict) {
    for (const auto& k : keys_)
      if (!effects.contains(k)) missing.push_back(k);
    if (!missing.empty()) throw KeyError("missing unit(s) " + repr_list(sorted(missing)));
  }
  // The comparison has to come before the units load, because afterwards `engine_` would already
  // hold the new values. With the engine at 48000 and a state saying 44100, the flag is set here
  // and acted on at the end.
  bool rerate_needed = false;
  if (effects.contains("engine") && effects["engine"].is_object()) {
    const Json& e = effects["engine"];
    if (e.contains("samplerate") && e["samplerate"] != engine_->get("samplerate")) rerate_needed = true;
    if (e.contains("blocksize") && e["blocksize"] != engine_->get("blocksize")) rerate_needed = true;
  }
  // The source and the plug-in slots are checked before anything is applied,
  // so a refusal there leaves the units as they were as well.
  if (st.contains("source"))
    ParamGroup(PlaybackSource::Spec(), sr(), blocksize()).load_state(st["source"], strict);
  if (st.contains("vst")) vst_->check_state(st["vst"], strict);
  // Covers every unit, not just those named in the state, so index i lines up with `units_` during
  // roll-back.
  std::vector<Json> snapshot;
  for (const auto& u : units_) snapshot.push_back(u->state());
  try {
    // Units load in registry order, whatever the order in the state. One that the state omits
    // keeps its current values.
    for (size_t i = 0; i < units_.size(); ++i) {
      auto it = effects.find(keys_[i]);
      if (it != effects.end()) units_[i]->load_state(*it, strict);
    }
  } catch (...) {
    // All raw values go back first, and only then are the effects notified, so no effect reacts
    // while another unit still holds refused values.
    for (size_t i = 0; i < units_.size(); ++i) units_[i]->restore_raw(snapshot[i]);
    for (auto& u : units_)
      if (Effect* e = u->as_effect()) e->on_param_change(RESTORE_MARKER);
    throw;
  }
  if (st.contains("source")) source_->load_state(st["source"], strict);
  if (st.contains("vst")) vst_->load_state(st["vst"], strict);
  // Runs after the engine unit has loaded, since the buffers are sized from its current rate and
  // block size.
  if (rerate_needed) rerate();
  // The loaded state may have switched the bypass off, so a removed autotune is bypassed again.
  if (autotune_removed_) autotune_->set_bypass(true);
  return *this;
}

std::unique_ptr<Chain> Chain::from_state(const Json& input, std::optional<double> samplerate,
                                         std::optional<int> blocksize, bool strict) {
  // Resolved up front because the rate and block size are needed before the chain can be built.
  // `load_state` then receives a map and does not read a file again.
  Json st = resolve_state(input);
  double rate = samplerate.value_or(48000.0);
  int bs = blocksize.value_or(128);
  if (st.is_object() && st.contains("effects") && st["effects"].is_object() &&
      st["effects"].contains("engine")) {
    const Json& e = st["effects"]["engine"];
    // Starting at the state's own rate spares a rebuild: 96000 in the state with no argument
    // builds at 96000, and `load_state` sees no difference. An entry that is not a number is left
    // for `load_state` to judge.
    if (!samplerate && e.is_object() && e.contains("samplerate") && e["samplerate"].is_number())
      rate = EngineParams::checked_samplerate(e["samplerate"]);
    if (!blocksize && e.is_object() && e.contains("blocksize") && e["blocksize"].is_number())
      bs = EngineParams::checked_blocksize(e["blocksize"]);
  }
  auto chain = std::make_unique<Chain>(rate, bs);
  chain->load_state(st, strict);
  return chain;
}

std::filesystem::path Chain::save_preset(const std::filesystem::path& path) const {
  write_file_atomically(path, to_json(2) + "\n");
  return path;
}

std::filesystem::path Chain::preset_path(const std::string& name_or_path) {
  std::filesystem::path p(name_or_path);
  // Anything after a dot counts as a suffix, so "warm.v2" is returned as a path and never looked
  // up in the preset folders.
  if (p.has_extension()) return p;
  std::filesystem::path user = presets_user_dir() / (name_or_path + ".json");
  // With the error code, a failed lookup does not throw; it falls through to the shipped folder.
  std::error_code ec;
  if (std::filesystem::is_regular_file(user, ec)) return user;
  return presets_dir() / (name_or_path + ".json");
}

std::unique_ptr<Chain> Chain::load_preset(const std::string& name_or_path, std::optional<double> samplerate,
                                          std::optional<int> blocksize) {
  std::filesystem::path p = preset_path(name_or_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) throw FileNotFoundError("no preset at " + p.string());
  std::string text = read_text_file(p);
  Json st;
  // Parsed outside the second try block, so a syntax error gets the file name once and not twice.
  try {
    st = parse_json(text);
  } catch (const ValueError& e) {
    throw ValueError("preset " + p.string() + ": " + e.what());
  }
  try {
    // Not strict: units the preset leaves out stay at their defaults.
    return from_state(st, samplerate, blocksize, false);
  } catch (const Error& e) {
    // Name the file, keep the kind.
    throw Error(e.kind(), "preset " + p.string() + ": " + e.what());
  }
}

}  // namespace vk
