/*
 * Builds the one live rack and gives clients locked access to it: parameter writes, settings, and
 * the snapshots they are shown. Functions that take a RackLock run inside commit, while their
 * overloads without one open a commit of their own and pass its lock on. Settings exist twice, as
 * the guarded original and as a published copy, so a change must be followed by publish_settings
 * before lock-free readers see it. Whether a stream is running decides how a parameter may be
 * written.
 */
#include "server/bridge.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "server/take_desk.hpp"
#include "server/ws_conn.hpp"
#include "song/songfeed.hpp"

namespace vk {

const std::vector<std::string> OFFERED_PRESETS = {"tolvo-rock", "tolvo-pop"};

// The pointer is tested first because building a std::string from null is undefined. The match is
// exact, so "true" or "01" gives false.
bool offline_env() {
  const char* v = std::getenv("KARAOKE_OFFLINE");
  return v && std::string(v) == "1";
}

namespace {

int settings_blocksize(const Settings& s, int fallback) {
  const Json v = s.get("blocksize");
  // Accepts whole numbers from 1 to 1048576 and tests the range in 64 bits, before the cast to int
  // could cut a larger value down. A saved 256 is used; 0, 256.0 or "256" gives the fallback.
  if (v.is_number_integer() && v.get<std::int64_t>() > 0 && v.get<std::int64_t>() <= 1 << 20)
    return static_cast<int>(v.get<std::int64_t>());
  return fallback;
}

// Moves a supplied chain out of the options, so options.chain is null for the rest of the
// constructor.
std::unique_ptr<Chain> live_chain(BridgeOptions& options) {
  auto chain = options.chain ? std::move(options.chain) : Chain::boot_chain(48000.0, options.blocksize);
  // The live rack never runs the autotune; its readout stays readable.
  chain->remove_autotune();
  return chain;
}

}  // namespace

Bridge::Bridge(BridgeOptions options)
    : ops_(standard_ops()),
      chain_(live_chain(options)),
      host_(*chain_),
      enable_asio_(options.enable_asio),
      settings_(options.settings_file),
      blocksize_(options.blocksize),
      presets_dir_(options.presets_dir.empty() ? vk::presets_dir() : options.presets_dir),
      presets_user_dir_(std::filesystem::absolute(
          options.presets_user_dir.empty() ? vk::presets_user_dir() : options.presets_user_dir)) {
  settings_.load();
  // Needs the loaded settings, and replaces the option's block size with the saved one if that is
  // valid. A boot chain was already built with the option's size; the saved size is what master
  // passes on when it opens a stream.
  blocksize_.store(settings_blocksize(settings_, options.blocksize));
  settings_view_.set(settings_);
  song_feed_ = std::make_unique<SongFeed>(std::make_shared<SongSense>(chain_.get()));
  takes_ = std::make_unique<TakeDesk>(*this);
}

// Defined here because TakeDesk is only forward-declared in the header, and deleting it through
// unique_ptr needs the complete type.
Bridge::~Bridge() = default;

void Bridge::welcome(const std::shared_ptr<WSConn>& conn) {
  commit([&](const RackLock& lock, Publication& pub) {
    pub.joining = conn;
    pub.greeting = {state_frame(lock), meter_frame()};
  });
}

void Bridge::publish_settings(const RackLock&) { settings_view_.set(settings_); }

void Bridge::set_setting(const RackLock& lock, const std::string& key, const Json& value) {
  settings_.set(key, value);
  publish_settings(lock);
}

std::filesystem::path Bridge::recordings_dir() { return vk::recordings_dir(settings_view_.get()); }

void Bridge::add_op(const std::string& name, Op op, std::vector<OpField> fields) {
  ops_.add(OpEntry{name, std::move(fields), std::move(op)});
}

// --- rack --------------------------------------------------------------------

Json Bridge::apply(const RackLock&, const std::string& unit, const std::string& param, const Json& value) {
  if (running() && unit == "engine" && (param == "samplerate" || param == "blocksize")) {
    // The device fixes the running stream's geometry: a rack told another
    // rate would tune every filter and delay wrongly for what it is fed, and
    // a ramped rate would retune them on every block. A bad value still gets
    // the parameter's own refusal; the same value lands as before.
    const ParamGroup& engine = chain_->engine();
    // Coercion brings the request into the parameter's own form, so the comparison below sees
    // values and not spellings. With the stream at 48000, a request for 48000 passes through and
    // one for 44100 throws.
    const Json wanted = engine.spec().params[engine.spec().index_of(param)].coerce(value);
    if (wanted != chain_->get(unit, param)) {
      if (param == "samplerate")
        throw RuntimeError("the stream runs at " + std::to_string(static_cast<int>(chain_->sr())) +
                           " Hz; choose another sample rate in the device settings and it applies when the "
                           "stream opens again");
      throw RuntimeError("the stream runs with " + std::to_string(chain_->blocksize()) +
                         "-frame blocks; choose another block size in the device settings and it applies "
                         "when the stream opens again");
    }
  }
  Json landed = running() ? chain_->set_smooth(unit, param, value) : chain_->set(unit, param, value);
  const std::string name = preset_name();
  // Reached only after the write succeeded, so a refused value leaves the name unmarked. One star
  // is enough: "tolvo-rock" becomes "tolvo-rock*" and stays so on later edits. The empty test must
  // come first because back() on an empty string is undefined.
  if (name.empty() || name.back() != '*') preset_name_.set(name + "*");
  return landed;
}

Json Bridge::apply(const std::string& unit, const std::string& param, const Json& value) {
  return commit([&](const RackLock& lock, Publication&) { return apply(lock, unit, param, value); });
}

std::string Bridge::load_preset(const std::string& name) {
  return commit([&](const RackLock& lock, Publication&) { return load_preset(lock, name); });
}

bool Bridge::set_mics(const RackLock&, const Json& on) {
  // The result is read back from the host, so the caller reports the state in force and not the
  // one requested.
  host_.set_mics(truthy(on));
  return host_.mics_on();
}

// --- frames ------------------------------------------------------------------

Json Bridge::state_frame(const RackLock&) {
  Json f = Json::object();
  f["type"] = "state";
  f["state"] = chain_->state();
  f["preset"] = preset_name();
  f["mics_on"] = mics_on();
  f["running"] = running();
  f["engine"] = engine_label();
  f["latency_ms"] = latency_ms();
  f["adaptive"] = adaptive_on_;
  f["offline"] = offline_env();
  f["error"] = last_error();
  return f;
}

Json Bridge::state_frame() {
  return commit([&](const RackLock& lock, Publication&) { return state_frame(lock); });
}

// The current name may carry the star of an edited preset, so it need not equal an entry of the
// list.
Json Bridge::presets_summary() { return Json{{"presets", preset_names()}, {"preset", preset_name()}}; }

}  // namespace vk
