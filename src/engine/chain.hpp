#pragma once
// The rack: one two-channel microphone block in, one stereo block out, through
// mic gains, the input-mode rule, the microphone inserts, delay compensation,
// the bus units in signal order, the plug-in board and the safety limiter.
//
// Threads: `process_block` runs on the audio thread and takes no lock. Control
// threads (under the bridge lock) call `set`, `set_smooth`, `state`,
// `load_state`, `latency_report`. `reset`, `rerate`, `insert` and probe
// renders must not overlap a block (the bridge runs them with no stream open).

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/block.hpp"
#include "base/json.hpp"
#include "base/param.hpp"
#include "engine/groups.hpp"
#include "engine/limiter.hpp"
#include "engine/pdc.hpp"
#include "engine/recorder.hpp"
#include "engine/sink.hpp"
#include "engine/source.hpp"
#include "engine/spinlock.hpp"
#include "engine/vst.hpp"
#include "pitch/analysis_buffer.hpp"

namespace vk {

/// Signal order; the last entry is the engine's limiter switch, not a unit.
extern const std::vector<std::string> CHAIN_ORDER;
/// CHAIN_ORDER without "limiter": the twelve audio units in signal order.
extern const std::vector<std::string> RACK_ORDER;
/// Units registered as microphone inserts.
extern const std::vector<std::string> MIC_INSERTED;
/// RACK_ORDER without the microphone inserts.
extern const std::vector<std::string> BUS_ORDER;
/// Registry keys in registry order (the order of the state's "effects").
extern const std::vector<std::string> UNIT_KEYS;
inline constexpr int AUTOTUNE_INSERT_MIC = 1;

inline constexpr double SAME_CHANNEL_CORR = 0.98;
inline constexpr int SAME_CHANNEL_BLOCKS = 24;
inline constexpr double SAME_CHANNEL_FLOOR = 0.0001;
inline constexpr int DEAD_CHANNEL_BLOCKS = 180;
inline constexpr double SAME_CHANNEL_LEVEL = 0.9;
inline constexpr double CLIP_THRESHOLD = 0.99;
inline constexpr int LIMITER_FADE_BLOCKS = 4;
inline constexpr double COMPENSATION_SECONDS = 0.25;
inline constexpr double RAMP_MS = 25.0;
inline constexpr int STATE_SCHEMA = 1;

/// Meter taps written by the audio thread one value at a time.
struct ChainMeters {
  std::atomic<double> mic1_peak{0.0};
  std::atomic<double> mic2_peak{0.0};
  std::atomic<double> out_peak{0.0};
  std::atomic<bool> clip{false};
  std::atomic<std::int64_t> xruns{0};
  std::atomic<double> limit_gr_db{0.0};
  std::atomic<int> input_mode_effective{EngineParams::kStereo};

  void reset();
};

class Chain {
 public:
  /// Builds every registry unit; the rate and block size are validated by the
  /// engine parameters (ValueError outside 44100..96000 / 32..1024).
  explicit Chain(double samplerate = 48000.0, int blocksize = 128);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  /// A new chain holding the boot preset (every parameter at its default).
  static std::unique_ptr<Chain> boot_chain(double samplerate = 48000.0, int blocksize = 128);

  double sr() const;
  int blocksize() const;

  // --- units -------------------------------------------------------------
  /// KeyError "no unit 'x'; known: [...]" for an unknown key.
  ParamGroup& unit(std::string_view key);
  const ParamGroup& unit(std::string_view key) const;
  /// The unit as an Effect, or nullptr for the groups without an audio path.
  Effect* effect(std::string_view key);
  template <class T>
  T& unit_as(std::string_view key) {
    return dynamic_cast<T&>(unit(key));
  }
  EngineParams& engine() { return *engine_; }
  const EngineParams& engine() const { return *engine_; }
  /// The twelve audio units in signal order.
  std::vector<Effect*> rack();
  /// [[key, PHASE, sorted PENDING], ...] for units not implemented or with pending params.
  Json pending() const;

  // --- parameters ----------------------------------------------------------
  Json get(std::string_view key, std::string_view param) const;
  /// Lands a value at once (cancelling any ramp on it); returns what landed.
  Json set(std::string_view key, std::string_view param, const Json& value);
  /// Validates at once and ramps a float over `ms` (default RAMP_MS); snaps
  /// anything else. Returns the target (float) or what landed.
  Json set_smooth(std::string_view key, std::string_view param, const Json& value,
                  std::optional<double> ms = std::nullopt);
  /// Whether a ramp is in flight on the parameter.
  bool ramping(std::string_view key, std::string_view param) const;

  // --- microphone inserts and routing --------------------------------------
  /// Puts an effect on a microphone's path (not owned; the caller keeps it alive).
  Effect& insert(int mic, ParamGroup* effect, std::optional<int> index = std::nullopt);
  std::vector<Effect*>& inserts(int mic);
  Chain& clear_inserts(std::optional<int> mic = std::nullopt);
  bool autotune_on_bus() const;
  std::vector<std::string> bus_order() const;
  /// Takes the autotune out of the signal path for good.
  Chain& remove_autotune();
  bool autotune_removed() const { return autotune_removed_; }

  // --- processing ----------------------------------------------------------
  /// One block (frames x 2, or mono for microphone 1 alone) in; frames x 2 out.
  Block process_block(Block input) noexcept;
  /// Post-gain microphone signals to the mono bus.
  Block mix_mics(Block m1, Block m2) noexcept;
  /// The bus through the rack, plug-in slots, limiter and recorder.
  Block process_bus(Block bus, const Block* m1 = nullptr, const Block* m2 = nullptr) noexcept;
  /// true / false / nothing (undecided).
  static std::optional<bool> channels_look_identical(Block m1, Block m2) noexcept;
  Json latency_report() const;
  /// Counts an xrun when any status flag is set.
  void note_status(unsigned long status) noexcept;
  void reset();
  void reset_meters() { meters_.reset(); }
  const ChainMeters& meters() const { return meters_; }
  /// The input mode the last block ran with, as `input_mode` names it.
  std::string effective_input_mode() const;
  std::int64_t blocks_processed() const { return blocks_processed_.load(); }
  double limiter_mix() const { return limiter_mix_.load(); }

  AnalysisBuffer& analysis() { return *analysis_; }
  PlaybackSource& source() { return *source_; }
  VstRack& vst() { return *vst_; }
  SafetyLimiter& limiter() { return *limiter_; }
  DelayLine& compensation_line(int mic) { return *comp_[mic - 1]; }

  /// The song tap: handed the source's rendered block every block while the
  /// source is enabled. Not owned.
  void set_song_tap(BlockSink* tap) { song_tap_.store(tap); }

  // --- takes -----------------------------------------------------------------
  /// Starts a take of every output bus block after the limiter (16-bit PCM WAV
  /// at the chain's rate), attaches it and returns it. Failures of `start`
  /// are raised and nothing is attached; RuntimeError while a take is
  /// already attached (finish it first).
  TakeRecorder& record_to(const std::filesystem::path& path, bool drop_when_full = true,
                          std::optional<int> channels = std::nullopt);
  /// Detaches the take, then stops it; returns its frames, or 0 when nothing
  /// was recording. The writer's failures are raised.
  std::int64_t stop_recording();
  /// Detaches the take without stopping it and hands it over (nullptr when
  /// none): for callers that stop it themselves and read its counters. Once
  /// this returns, the audio thread no longer touches the take.
  std::unique_ptr<TakeRecorder> detach_recorder();
  /// The attached take, or nullptr.
  TakeRecorder* recorder() const { return take_.get(); }

  // --- state and presets ---------------------------------------------------
  /// {"schema": 1, "effects": {...}, "source": {...}, "vst": {"slots": [...]}}.
  Json state() const;
  /// The state as JSON text, indented, keys in declared order, ASCII only.
  std::string to_json(int indent = 2) const;
  /// Applies a state: a map, JSON text, or (text not starting with "{") a file
  /// path. "effects" is rolled back whole when any unit refuses its entry.
  Chain& load_state(const Json& state, bool strict = false);
  static std::unique_ptr<Chain> from_state(const Json& state, std::optional<double> samplerate = std::nullopt,
                                           std::optional<int> blocksize = std::nullopt, bool strict = false);
  /// Writes `to_json(2)` and a line feed through `write_file_atomically`
  /// (missing folders created; an OSError naming the file on failure).
  std::filesystem::path save_preset(const std::filesystem::path& path) const;
  /// A name without a suffix is looked up in the user folder, then the shipped
  /// one; FileNotFoundError "no preset at <path>" when absent.
  static std::unique_ptr<Chain> load_preset(const std::string& name_or_path,
                                            std::optional<double> samplerate = std::nullopt,
                                            std::optional<int> blocksize = std::nullopt);
  /// Where a preset name resolves (user folder first), whether or not it exists.
  static std::filesystem::path preset_path(const std::string& name_or_path);
  /// Rebuilds every buffer for the engine's current rate and block size.
  void rerate();

 private:
  struct Ramp {
    bool active = false;
    double current = 0, target = 0, step = 0;
  };
  struct ParamRef {
    int unit;
    int param;
  };
  int unit_index(std::string_view key) const;
  int flat_index(int unit, int param) const { return param_base_[unit] + param; }
  void cancel_ramp(int unit, int param);
  void advance_ramps() noexcept;
  bool insert_skipped(const Effect* e) const noexcept;
  int insert_latency(int mic) const noexcept;
  Block run_inserts(int mic, Block x) noexcept;
  Block run_unit(Effect& unit, Block x) noexcept;
  Block silence_like(Block like) noexcept;
  void apply_input_mode(Block m1, Block m2, Block& p1, Block& p2) noexcept;
  Block limiter_stage(Block y) noexcept;
  void build_buffers();
  void reset_input_mode();

  std::vector<std::string> keys_;
  std::vector<std::unique_ptr<ParamGroup>> units_;
  EngineParams* engine_ = nullptr;
  Effect* autotune_ = nullptr;
  std::vector<Effect*> rack_units_;  // RACK_ORDER
  std::array<std::vector<Effect*>, 2> mic_inserts_;
  std::unique_ptr<AnalysisBuffer> analysis_;
  std::unique_ptr<PlaybackSource> source_;
  std::unique_ptr<VstRack> vst_;
  std::unique_ptr<SafetyLimiter> limiter_;
  std::array<std::unique_ptr<DelayLine>, 2> comp_;

  // input-mode state
  bool same_ = false;
  int votes_ = 0;
  std::array<int, 2> dead_{0, 0};
  std::array<bool, 2> live_{true, true};

  std::atomic<BlockSink*> song_tap_{nullptr};
  std::unique_ptr<TakeRecorder> take_;            // owned by the control side
  std::atomic<TakeRecorder*> recorder_{nullptr};  // what the audio thread reads
  std::atomic<bool> tapping_{false};              // the audio thread is handing recorder_ a block
  std::atomic<std::int64_t> blocks_processed_{0};
  std::atomic<double> limiter_mix_{1.0};
  bool autotune_removed_ = false;
  ChainMeters meters_;

  std::vector<int> param_base_;
  std::vector<ParamRef> param_refs_;
  std::vector<Ramp> ramps_;
  mutable SpinLock ramp_lock_;

  BlockBuffer m1_buf_, m2_buf_, silence_buf_, sum_buf_, bus_buf_, fade_buf_, out_buf_;
  BlockBuffer quiet_buf_;  // what a unit with a poisoned state hands on instead
};

}  // namespace vk
