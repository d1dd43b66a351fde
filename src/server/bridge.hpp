#pragma once
// The bridge: owner of the one live rack and of everything a client may ask of
// it. Every change is written to the chain first and then broadcast to every
// client as the value that actually landed.
//
// Threads: one handler thread per WebSocket client runs that client's
// operations one at a time; HTTP request threads and the meter pump make
// read-only calls. The bridge lock (re-entrant) is held for every mutation of
// the rack and of the bridge's own state; `clients_lock_` only guards the
// client list, and no broadcast is written while the writer holds the bridge
// lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/block.hpp"
#include "base/json.hpp"
#include "engine/chain.hpp"
#include "engine/settings.hpp"
#include "server/rack_api.hpp"

namespace vk {

class DuplexStream;
struct StreamTime;
class TakeDesk;

/// Closes and frees the live stream (defined with the master switch).
struct StreamCloser {
  void operator()(DuplexStream* stream) const noexcept;
};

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

class Bridge : public WsHost, public HttpHost {
 public:
  /// Probe constants.
  static constexpr int PROBE_CLICKS = 4;
  static constexpr double PROBE_PERIOD_S = 0.5;
  static constexpr double PROBE_CLICK_MS = 2.0;
  static constexpr double PROBE_AMP = 0.9;

  explicit Bridge(BridgeOptions options = {});
  ~Bridge() override;

  // --- clients -------------------------------------------------------------
  void add_client(const std::shared_ptr<WSConn>& conn) override;
  /// Takes the bridge lock and then the broadcast turn.
  void welcome(const std::shared_ptr<WSConn>& conn) override;
  void remove_client(const std::shared_ptr<WSConn>& conn) override;
  /// Encodes one frame and writes it to every client (the requester too);
  /// drops clients whose write failed. Returns the number reached. Waits for
  /// its turn: broadcasts are written one at a time.
  int broadcast(const Json& frame);
  /// The same with a turn already taken by `broadcast_turn`; the turn is
  /// given up once the frame is queued on every connection.
  int broadcast(const Json& frame, std::unique_lock<std::mutex>& turn);
  /// Takes the next broadcast turn. Taken while the bridge lock is still held
  /// after a mutation (and the bridge lock then released), it makes every
  /// client receive the broadcasts in the order the mutations landed.
  std::unique_lock<std::mutex> broadcast_turn() { return std::unique_lock<std::mutex>(broadcast_order_); }
  /// Number of connected clients, read without the clients lock.
  std::size_t client_count() const { return client_count_.load(); }
  /// A copy of the client list.
  std::vector<std::shared_ptr<WSConn>> clients();

  // --- rack and presets (each takes the bridge lock) -----------------------
  /// Writes one parameter (ramped while a stream runs); returns what landed
  /// and marks the preset edited.
  Json apply(const std::string& unit, const std::string& param, const Json& value);
  /// Loads a shipped or user preset by plain name; returns the name.
  std::string load_preset(const std::string& name);
  /// Saves the rack as a user preset under a cleaned name; returns the path.
  std::filesystem::path save_preset(const std::string& name);
  std::vector<std::string> preset_names() const;
  Json preset_catalog() const;
  /// Switches the microphones on or off; returns the new value.
  bool set_mics(const Json& on);

  // --- frames --------------------------------------------------------------
  Json state_frame() override;
  Json meter_frame() override;
  Json manifest() override;
  Json presets_summary() override;
  /// The autotune unit's readout followed by "autotune_latency_ms", or an
  /// empty object while the unit has no readout.
  Json pitch_readout();
  /// The compressor's gain reduction of its last block in dB, if known.
  std::optional<double> gain_reduction_db();

  // --- probes --------------------------------------------------------------
  /// The click train at the chain's rate.
  std::vector<float> probe_signal() const;
  /// Renders `signal` (default: the click train) through the chain from a
  /// reset state; {"frames", "rms", "rms_db", "peak"}. Takes the bridge lock.
  Json render_probe(std::optional<std::vector<float>> signal = std::nullopt, bool reset_after = true);

  // --- master switch, audio callback, devices (bridge_audio.cpp, bridge_devices.cpp)
  /// Turns the master switch on (opens and starts the live stream) or off;
  /// returns whether a stream is now held. Takes the bridge lock. A failure on
  /// the way on leaves the switch off and escapes.
  bool master(bool on);
  /// The live stream's callback: runs one block through the chain. Audio
  /// thread only: no lock, no allocation, no I/O.
  void audio_block(Block in, MutBlock out, const StreamTime& time, unsigned long status) noexcept;
  /// The device listing (no lock while enumerating; not fenced).
  Json devices(bool refresh = false);
  /// Validates, remembers and (by default) saves a device choice, then
  /// restarts a running stream on it; returns the listing.
  Json select_devices(const DeviceSelection& choice);
  /// {"44100": bool, ...} for the saved devices (fenced).
  Json samplerate_support();
  /// The round-trip measurement on the saved devices (fenced; refused while
  /// the master switch is on).
  Json measure_latency(double seconds = 1.5);
  /// Renders a harmonic tone of `f0` Hz through the chain and returns the
  /// pitch readout (refused while a stream runs).
  Json inject_tone(double f0, double seconds = 0.45);
  /// The saved-device indices the last master-on resolved (none: automatic).
  std::pair<std::optional<int>, std::optional<int>> active_devices() const;
  double latency_ms() const { return latency_ms_.load(); }

  // --- messages ------------------------------------------------------------
  /// Parses one client message and dispatches it; replies go to `conn`.
  /// Never throws.
  void on_message(const std::shared_ptr<WSConn>& conn, const std::string& text) override;
  /// The operations this build answers, in table order.
  std::vector<std::string> ops() const;

  /// Sends a direct reply to the request being handled (the request's id is
  /// appended when it has one).
  using Reply = std::function<void(Json)>;
  /// One operation: reads the request, acts, broadcasts (outside the bridge
  /// lock, see `broadcast_turn`) and replies; failures escape as `Error`.
  using Op = std::function<void(Bridge&, const Json& msg, const Reply& reply)>;
  /// Adds an operation of another subsystem to this bridge's table (before
  /// any client connects). Its name must not already be taken.
  void add_op(const std::string& name, Op op);

  // --- state ---------------------------------------------------------------
  Chain& chain() { return *chain_; }
  std::recursive_mutex& lock() { return lock_; }
  /// Whether an audio stream is held (the master switch is on).
  bool running() const { return running_.load(); }
  std::string preset_name() const;
  /// Host API label of the running stream ("offline" with none).
  std::string engine_label() const;
  std::string last_error() const;
  void set_last_error(const std::string& text);
  bool mics_on() const { return mics_on_.load(); }
  int blocksize() const { return blocksize_; }
  bool enable_asio() const { return enable_asio_; }
  Settings& settings() { return settings_; }
  const std::filesystem::path& presets_dir() const { return presets_dir_; }
  const std::filesystem::path& presets_user_dir() const { return presets_user_dir_; }
  /// The takes: the "record" and "takes" operations and their frames.
  TakeDesk& takes() { return *takes_; }
  /// The recordings folder the take files are written to and served from.
  std::filesystem::path recordings_dir() override;

 private:
  /// Carries out one operation. Failures escape to `on_message`.
  void dispatch(const std::shared_ptr<WSConn>& conn, const Json& op, const Json& msg);
  static const std::vector<std::pair<std::string, Op>>& op_table();
  /// Refuses a probe while a stream runs.
  void fence_probe(const std::string& what) const;
  std::optional<std::filesystem::path> find_preset(const std::string& name) const;
  /// Adds the master switch and the device operations to the table.
  void add_live_ops();
  /// Writes the stream's geometry into the chain's engine group (rebuilding
  /// its buffers when it changed); a refusal leaves the chain as it was.
  void set_geometry(int samplerate, int blocksize);

  std::vector<std::pair<std::string, Op>> extra_ops_;
  std::unique_ptr<Chain> chain_;
  std::vector<float> zeros_;  // the muted microphones' block, sized before a stream starts
  // Declared after what the callback reads, so it is closed before they go.
  std::unique_ptr<DuplexStream, StreamCloser> stream_;  // guarded by lock_
  std::optional<int> active_in_, active_out_;           // guarded by lock_
  mutable std::recursive_mutex lock_;
  mutable std::mutex clients_lock_;
  std::mutex broadcast_order_;
  std::vector<std::shared_ptr<WSConn>> clients_;
  std::atomic<std::size_t> client_count_{0};
  bool enable_asio_;
  std::atomic<bool> running_{false};
  std::string engine_label_ = "offline";  // guarded by text_lock_
  std::atomic<double> latency_ms_{0.0};
  std::atomic<bool> mics_on_{true};
  std::string preset_name_ = "boot";
  std::string last_error_;
  mutable std::mutex text_lock_;  // guards the texts read without the bridge lock
  bool adaptive_on_ = true;       // automatic key; the song layer will own it
  Settings settings_;
  int blocksize_;
  std::filesystem::path presets_dir_;
  std::filesystem::path presets_user_dir_;
  std::unique_ptr<TakeDesk> takes_;  // last: its thread goes before anything it reads
};

/// A preset name reduced to a safe file stem: letters and digits of any
/// script, "-", "_" and blanks kept, trimmed, blanks to "-", lower-cased.
/// Empty when nothing usable is left.
std::string clean_preset_name(const std::string& name);

/// A text as a quoted literal: in single quotes, or in double quotes when it
/// holds a single quote and no double quote; backslashes, the quote and
/// control characters escaped.
std::string quote_literal(const std::string& text);

/// The kind an operating-system failure carries in error frames
/// ("PermissionError", "FileNotFoundError", ..., else "OSError").
std::string kind_of_os_error(const std::error_code& ec);

/// The message text of a failure as an error frame carries it: a KeyError's
/// text quoted as a literal (single quotes, or double quotes when it holds a
/// single quote), every other kind unchanged.
std::string error_message(const std::string& kind, const std::string& text);

}  // namespace vk
