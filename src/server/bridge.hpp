#pragma once
// The bridge: owner of the one live rack and of everything a client may ask of
// it. Every change is written to the chain first and then broadcast to every
// client as the value that actually landed.
//
// Threads: one handler thread per WebSocket client runs that client's
// operations one at a time; HTTP request threads and the meter pump make
// read-only calls. Every read or change of the rack's guarded state goes
// through `commit`, which holds the rack lock (re-entrant) and then orders
// the broadcasts with the registry's turn; no other code takes a lock here.
// The texts and flags the lock-free readers need are published values.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/block.hpp"
#include "base/json.hpp"
#include "engine/chain.hpp"
#include "engine/settings.hpp"
#include "server/client_registry.hpp"
#include "server/engine_host.hpp"
#include "server/op_table.hpp"
#include "server/published.hpp"
#include "server/rack_api.hpp"

namespace vk {

class SongDesk;
class TakeDesk;

/// What "select_devices" changes; a field left empty is not touched.
struct DeviceSelection {
  bool devices_given = false;  ///< input or output named: both are remembered
  std::optional<int> input;    ///< none: automatic
  std::optional<int> output;
  std::optional<std::optional<int>> samplerate;  ///< given; inner none: automatic
  std::optional<int> blocksize;
  bool save = true;
};

/// Preset names offered to the UI, in this order.
extern const std::vector<std::string> OFFERED_PRESETS;
inline constexpr const char* DEFAULT_PRESET = "tolvo-rock";
inline constexpr double METER_HZ = 15.0;

/// Whether KARAOKE_OFFLINE is "1".
bool offline_env();

/// How a bridge is built. The folder fields exist so tests can point the
/// bridge at their own files; empty means the program's usual folders.
struct BridgeOptions {
  std::unique_ptr<Chain> chain;  ///< none: a boot chain at 48000 Hz and `blocksize`
  bool enable_asio = true;
  int blocksize = 128;
  std::optional<std::filesystem::path> settings_file;
  std::filesystem::path presets_dir;       ///< shipped presets (read only)
  std::filesystem::path presets_user_dir;  ///< the user's saved presets
};

/// Proof that the holder is inside `Bridge::commit`: the rack lock is held.
/// Bridge members that read or change the rack's guarded state take one.
class RackLock {
 public:
  RackLock(const RackLock&) = delete;
  RackLock& operator=(const RackLock&) = delete;

 private:
  friend class Bridge;
  RackLock() = default;
};

class Bridge : public WsHost, public HttpHost {
 public:
  /// Probe constants.
  static constexpr int PROBE_CLICKS = 4;
  static constexpr double PROBE_PERIOD_S = 0.5;
  static constexpr double PROBE_CLICK_MS = 2.0;
  static constexpr double PROBE_AMP = 0.9;

  explicit Bridge(BridgeOptions options = {});
  ~Bridge() override;

  // --- the commit path -------------------------------------------------------
  /// The one way to read or change the rack's guarded state. Takes the rack
  /// lock, runs `change(lock, publication)`, takes the broadcast turn, gives
  /// the rack lock up and publishes what `change` left in the publication,
  /// so every client receives the broadcasts in the order the changes landed
  /// and no frame is written under the rack lock. Returns what `change`
  /// returns; a failure escapes before anything is published. Re-entrant.
  template <class F>
  decltype(auto) commit(F&& change);

  // --- clients (the registry) -------------------------------------------------
  void add_client(const std::shared_ptr<WSConn>& conn) override { clients_.add(conn); }
  /// Registers `conn` and queues the state and meter frames through the
  /// commit path, so no change lands between the snapshot and the greeting.
  void welcome(const std::shared_ptr<WSConn>& conn) override;
  void remove_client(const std::shared_ptr<WSConn>& conn) override { clients_.remove(conn); }
  /// Writes one frame to every client in its turn; returns the number reached.
  int broadcast(const Json& frame) { return clients_.broadcast(frame); }
  std::size_t client_count() const { return clients_.count(); }
  std::vector<std::shared_ptr<WSConn>> clients() const { return clients_.clients(); }

  // --- rack and presets (rack_ops.cpp, bridge_presets.cpp) ---------------------
  /// Writes one parameter (ramped while a stream runs); returns what landed
  /// and marks the preset edited.
  Json apply(const RackLock&, const std::string& unit, const std::string& param, const Json& value);
  /// Loads a shipped or user preset by plain name; returns the name.
  std::string load_preset(const RackLock&, const std::string& name);
  /// Saves the rack as a user preset under a cleaned name; returns the path.
  std::filesystem::path save_preset(const RackLock&, const std::string& name);
  /// Removes the user's preset of a cleaned name (never a shipped one);
  /// returns whether a shipped preset of that name remains.
  bool delete_preset(const RackLock&, const std::string& name);
  /// Switches the microphones on or off; returns the new value.
  bool set_mics(const RackLock&, const Json& on);
  /// `apply` and `load_preset` through their own commit, publishing nothing.
  Json apply(const std::string& unit, const std::string& param, const Json& value);
  std::string load_preset(const std::string& name);
  std::vector<std::string> preset_names() const;
  Json preset_catalog() const;
  /// Stems of the shipped presets folder, sorted: a user preset of one of
  /// these names shadows the shipped file.
  std::vector<std::string> shipped_presets() const;
  /// Stems of the user's presets folder, sorted.
  std::vector<std::string> user_presets() const;
  /// What a save or a delete leaves: {"type": "presets", "presets", "preset",
  /// "user"} (a user file of a shipped name shadows it).
  Json presets_frame() const;

  // --- frames (bridge_frames.cpp) -------------------------------------------
  Json state_frame(const RackLock&);
  /// The state frame through its own commit.
  Json state_frame() override;
  Json meter_frame() override;
  Json manifest() override;
  Json presets_summary() override;
  /// The autotune unit's readout followed by "autotune_latency_ms".
  Json pitch_readout();
  /// The compressor's gain reduction of its last block in dB, if known.
  std::optional<double> gain_reduction_db();
  /// What the adaptive layer left in the rack, for the key and tempo badges
  /// (takes no lock).
  Json song_readout();

  // --- probes (bridge_probes.cpp) -------------------------------------------
  /// The click train at the chain's rate.
  std::vector<float> probe_signal() const;
  /// Renders `signal` (default: the click train) through the chain from a
  /// reset state; {"frames", "rms", "rms_db", "peak"}. Refused while a stream
  /// runs, checked under the rack lock.
  Json render_probe(const RackLock&, std::optional<std::vector<float>> signal = std::nullopt,
                    bool reset_after = true);
  /// Renders a harmonic tone of `f0` Hz through the chain and returns the
  /// pitch readout (refused while a stream runs).
  Json inject_tone(const RackLock&, double f0, double seconds = 0.45);

  // --- master switch and devices (bridge_audio.cpp, bridge_devices.cpp) -------
  /// Turns the master switch on (opens and starts the live stream) or off;
  /// returns whether a stream is now held. A failure on the way on leaves the
  /// switch off and escapes. A running take ends before its stream stops.
  /// A master-on that re-rates the chain drops the backing track; with a
  /// track loaded it publishes the song frame.
  bool master(const RackLock&, Publication&, bool on);
  /// `master` through its own commit.
  bool master(bool on);
  /// The device listing. Takes no lock: it never waits for a master-on.
  Json devices(bool refresh = false);
  /// Validates, remembers and (by default) saves a device choice, then
  /// restarts a running stream on it; returns the listing.
  Json select_devices(const DeviceSelection& choice);
  /// {"44100": bool, ...} for the saved devices (fenced).
  Json samplerate_support();
  /// The round-trip measurement on the saved devices (fenced; refused while
  /// the master switch is on).
  Json measure_latency(double seconds = 1.5);
  DevicePair active_devices() const { return host_.active_devices(); }
  double latency_ms() const { return host_.latency_ms(); }

  // --- messages (bridge_dispatch.cpp) -----------------------------------------
  /// Parses one client message and dispatches it; replies go to `conn`.
  /// Never throws.
  void on_message(const std::shared_ptr<WSConn>& conn, const std::string& text) override;
  /// The operations this build answers, in table order.
  std::vector<std::string> ops() const { return ops_.names(); }
  const OpTable& op_table() const { return ops_; }
  using Reply = vk::Reply;
  using Op = vk::Op;
  /// Adds an operation to this bridge's table (before any client connects).
  /// Its name must not already be taken.
  void add_op(const std::string& name, Op op, std::vector<OpField> fields = {});

  // --- state -------------------------------------------------------------------
  Chain& chain() { return *chain_; }
  /// Whether an audio stream is held (the master switch is on).
  bool running() const { return host_.running(); }
  std::string preset_name() const { return preset_name_.get(); }
  /// Host API label of the running stream ("offline" with none).
  std::string engine_label() const { return host_.label(); }
  std::string last_error() const { return last_error_.get(); }
  void set_last_error(const std::string& text) { last_error_.set(text); }
  bool mics_on() const { return host_.mics_on(); }
  int blocksize() const { return blocksize_.load(); }
  bool enable_asio() const { return enable_asio_; }
  const std::filesystem::path& presets_dir() const { return presets_dir_; }
  const std::filesystem::path& presets_user_dir() const { return presets_user_dir_; }
  /// Writes one settings key (not saved) and publishes the settings again.
  void set_setting(const RackLock&, const std::string& key, const Json& value);
  /// A copy of the machine settings as last published (takes no lock).
  Settings settings() const { return settings_view_.get(); }
  /// The machine settings as the rack lock guards them.
  const Settings& settings(const RackLock&) const { return settings_; }
  /// The takes: the "record" and "takes" operations and their frames.
  TakeDesk& takes() { return *takes_; }
  /// Backing tracks: the song and key operations, the feed and its frames.
  SongDesk& songs() { return *songs_; }
  /// The recordings folder the take files are written to and served from,
  /// read from the published settings (takes no lock).
  std::filesystem::path recordings_dir() override;

 private:
  /// Carries out one operation. Failures escape to `on_message`.
  void dispatch(const std::shared_ptr<WSConn>& conn, const Json& op, const Json& msg,
                const std::string& text = {});
  /// Refuses a probe while a stream runs.
  void fence_probe(const RackLock&, const std::string& what) const;
  std::optional<std::filesystem::path> find_preset(const std::string& name) const;
  /// Publishes a copy of the settings for the lock-free readers.
  void publish_settings(const RackLock&);

  OpTable ops_;
  std::unique_ptr<Chain> chain_;
  // Before the host: the stream (which pushes into its feed) is closed first.
  std::unique_ptr<SongDesk> songs_;
  // Declared after the chain it drives, so its stream is closed before the chain goes.
  EngineHost host_;
  ClientRegistry clients_;
  mutable std::recursive_mutex rack_lock_;
  const bool enable_asio_;
  Published<std::string> preset_name_{"boot"};
  Published<std::string> last_error_;
  Settings settings_;                  // guarded by the rack lock
  Published<Settings> settings_view_;  // what the lock-free readers see
  std::atomic<int> blocksize_;
  std::filesystem::path presets_dir_;
  std::filesystem::path presets_user_dir_;
  std::unique_ptr<TakeDesk> takes_;  // last: its thread goes before anything it reads
};

template <class F>
decltype(auto) Bridge::commit(F&& change) {
  Publication pub;
  std::unique_lock<std::recursive_mutex> rack(rack_lock_);
  const RackLock held;
  using R = decltype(change(held, pub));
  auto finish = [&] {
    ClientRegistry::Turn turn = clients_.turn();
    rack.unlock();
    clients_.publish(std::move(pub), turn);
  };
  if constexpr (std::is_void_v<R>) {
    change(held, pub);
    finish();
  } else {
    R result = change(held, pub);
    finish();
    return result;
  }
}

/// A preset name reduced to a safe file stem: letters and digits of any
/// script, "-", "_" and blanks kept, trimmed, blanks to "-", lower-cased.
/// Empty when nothing usable is left.
std::string clean_preset_name(const std::string& name);

/// A text as a quoted literal: in single quotes, or in double quotes when it
/// holds a single quote and no double quote; backslashes, the quote and
/// control characters escaped.
std::string quote_literal(const std::string& text);

/// The message text of a failure as an error frame carries it: a KeyError's
/// text quoted as a literal (single quotes, or double quotes when it holds a
/// single quote), every other kind unchanged.
std::string error_message(const std::string& kind, const std::string& text);

}  // namespace vk
