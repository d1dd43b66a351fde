#include "server/bridge.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "server/take_desk.hpp"
#include "server/ws_conn.hpp"
#include "server/ws_frame.hpp"

namespace vk {

const std::vector<std::string> OFFERED_PRESETS = {"tolvo-rock", "tolvo-pop"};

bool offline_env() {
  const char* v = std::getenv("KARAOKE_OFFLINE");
  return v && std::string(v) == "1";
}

namespace {

int settings_blocksize(const Settings& s, int fallback) {
  const Json v = s.get("blocksize");
  if (v.is_number_integer() && v.get<std::int64_t>() > 0 && v.get<std::int64_t>() <= 1 << 20)
    return static_cast<int>(v.get<std::int64_t>());
  return fallback;
}

}  // namespace

Bridge::Bridge(BridgeOptions options)
    : chain_(options.chain ? std::move(options.chain) : Chain::boot_chain(48000.0, options.blocksize)),
      enable_asio_(options.enable_asio),
      settings_(options.settings_file),
      blocksize_(options.blocksize),
      presets_dir_(options.presets_dir.empty() ? vk::presets_dir() : options.presets_dir),
      presets_user_dir_(std::filesystem::absolute(
          options.presets_user_dir.empty() ? vk::presets_user_dir() : options.presets_user_dir)) {
  // The live rack never runs the autotune; its readout stays readable.
  chain_->remove_autotune();
  settings_.load();
  blocksize_ = settings_blocksize(settings_, options.blocksize);
  add_live_ops();
  takes_ = std::make_unique<TakeDesk>(*this);
  add_take_ops(*this);
}

Bridge::~Bridge() = default;

// --- clients ---------------------------------------------------------------

void Bridge::add_client(const std::shared_ptr<WSConn>& conn) {
  std::lock_guard<std::mutex> g(clients_lock_);
  clients_.push_back(conn);
  client_count_.store(clients_.size());
}

void Bridge::welcome(const std::shared_ptr<WSConn>& conn) {
  // The bridge lock keeps the rack still; the turn keeps broadcasts out until
  // the greeting is queued. Same order as a mutation: bridge lock, then turn.
  std::lock_guard<std::recursive_mutex> g(lock_);
  const Json state = state_frame();
  const Json meters = meter_frame();
  auto turn = broadcast_turn();
  add_client(conn);
  conn->send(state);
  conn->send(meters);
}

void Bridge::remove_client(const std::shared_ptr<WSConn>& conn) {
  std::lock_guard<std::mutex> g(clients_lock_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (*it == conn) {
      clients_.erase(it);
      break;
    }
  }
  client_count_.store(clients_.size());
}

std::vector<std::shared_ptr<WSConn>> Bridge::clients() {
  std::lock_guard<std::mutex> g(clients_lock_);
  return clients_;
}

int Bridge::broadcast(const Json& frame) {
  auto turn = broadcast_turn();
  return broadcast(frame, turn);
}

int Bridge::broadcast(const Json& frame, std::unique_lock<std::mutex>& turn) {
  const auto bytes = std::make_shared<const std::string>(encode_frame(dump_json(frame), OP_TEXT));
  const auto targets = clients();
  // Queue on every connection while holding the turn (this fixes the order),
  // then wake the writers after giving the turn up.
  std::vector<WSConn*> to_wake;
  std::vector<std::shared_ptr<WSConn>> dead;
  int reached = 0;
  for (const auto& c : targets) {
    bool needs_wake = false;
    if (c->enqueue(bytes, needs_wake)) {
      ++reached;
      if (needs_wake) to_wake.push_back(c.get());
    } else {
      dead.push_back(c);
    }
  }
  if (turn.owns_lock()) turn.unlock();
  for (WSConn* c : to_wake) c->wake();
  for (const auto& c : dead) remove_client(c);
  return reached;
}

// --- rack --------------------------------------------------------------------

Json Bridge::apply(const std::string& unit, const std::string& param, const Json& value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (running() && unit == "engine" && (param == "samplerate" || param == "blocksize")) {
    // The device fixes the running stream's geometry: a rack told another
    // rate would tune every filter and delay wrongly for what it is fed, and
    // a ramped rate would retune them on every block. A bad value still gets
    // the parameter's own refusal; the same value lands as before.
    const ParamGroup& engine = chain_->engine();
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
  std::lock_guard<std::mutex> t(text_lock_);
  if (preset_name_.empty() || preset_name_.back() != '*') preset_name_ += "*";
  return landed;
}

bool Bridge::set_mics(const Json& on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  mics_on_.store(truthy(on));
  return mics_on_.load();
}

std::string Bridge::preset_name() const {
  std::lock_guard<std::mutex> t(text_lock_);
  return preset_name_;
}

std::string Bridge::engine_label() const {
  std::lock_guard<std::mutex> t(text_lock_);
  return engine_label_;
}

std::string Bridge::last_error() const {
  std::lock_guard<std::mutex> t(text_lock_);
  return last_error_;
}

void Bridge::set_last_error(const std::string& text) {
  std::lock_guard<std::mutex> t(text_lock_);
  last_error_ = text;
}

// --- frames ------------------------------------------------------------------

Json Bridge::state_frame() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Json f = Json::object();
  f["type"] = "state";
  f["state"] = chain_->state();
  f["preset"] = preset_name();
  f["mics_on"] = mics_on();
  f["running"] = running();
  f["engine"] = engine_label();
  f["latency_ms"] = latency_ms_.load();
  f["adaptive"] = adaptive_on_;
  f["offline"] = offline_env();
  f["error"] = last_error();
  return f;
}

Json Bridge::presets_summary() { return Json{{"presets", preset_names()}, {"preset", preset_name()}}; }

}  // namespace vk
