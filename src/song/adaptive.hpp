#pragma once
// The adaptive layer: decides whether a key or tempo estimate may retarget
// the rack. It holds no DSP and writes exactly three parameters through the
// chain (the autotune's `key` and `scale`, the echo's `bpm`), behind a
// confidence gate, a hysteresis on audio time and a manual override. Every
// refusal is recorded with its reason.
//
// Threads: the song-feed worker calls the observations; control threads call
// the manual operations (taking the bridge lock before this layer's lock,
// never the reverse). Observations, set_manual_key and swap_mode take the
// layer's re-entrant lock; set_auto writes the flag without it.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "song/key.hpp"
#include "song/tempo.hpp"

namespace vk {

class Chain;

inline constexpr double TEMPO_CONF_THRESHOLD = 0.5;
inline constexpr double RETARGET_MIN_S = 4.0;  // audio seconds between two retargets of one kind
/// The echo's `bpm` range; a tempo outside it is refused, never asked for.
inline constexpr double ECHO_BPM_MIN = 40.0;
inline constexpr double ECHO_BPM_MAX = 240.0;
/// How many refusal records the layer keeps (the oldest are dropped): about
/// half an hour of rolling analysis at two refusals per second.
inline constexpr std::size_t REJECTED_KEEP = 4096;

/// One refused observation.
struct Refusal {
  double t_s = 0.0;
  std::string kind;    // "key" or "tempo"
  std::string reason;  // "already targeted", "confidence 0.010 < 0.050", ...
};

class AdaptiveLayer {
 public:
  /// `lock` is the owner's re-entrant lock; without one the layer makes its own.
  explicit AdaptiveLayer(Chain& chain, bool enabled = true, double key_threshold = KEY_CONF_THRESHOLD,
                         double tempo_threshold = TEMPO_CONF_THRESHOLD,
                         double retarget_min_s = RETARGET_MIN_S, std::recursive_mutex* lock = nullptr);

  /// Whether the autotune's key and scale were retargeted. Takes the lock.
  bool observe_key(const KeyEstimate& estimate, double t_s);
  /// Whether the echo's bpm was retargeted. Takes the lock.
  bool observe_tempo(const TempoEstimate& estimate, double t_s);
  /// Pins a key: switches automatic retargeting off, then sets the key and the
  /// scale ("major", "minor" as "natural_minor", or any autotune scale name).
  /// Returns the (key, scale) now in the rack. Takes the lock; the parameter
  /// layer's KeyError/ValueError for a refused key or scale.
  std::pair<std::string, std::string> set_manual_key(const std::string& key,
                                                     const std::string& mode = "major");
  /// Flips major <-> natural minor (any other scale becomes major) and
  /// switches automatic retargeting off. Takes the lock.
  std::pair<std::string, std::string> swap_mode();
  /// Automatic retargeting on or off; returns the new flag. Takes no lock.
  bool set_auto(bool on = true);
  /// The autotune's (key, scale), read from the rack.
  std::pair<std::string, std::string> current_key() const;
  /// The largest number of applied retargets ("key", or tempo for anything
  /// else) inside any window of `window_s` starting at a retarget.
  int max_retargets_in_window(double window_s = RETARGET_MIN_S, std::string_view which = "key") const;
  /// Forgets the applied retargets of both kinds (a new song starts).
  void clear_retargets();

  bool enabled() const { return enabled_.load(); }
  double key_threshold() const { return key_threshold_; }
  double tempo_threshold() const { return tempo_threshold_; }
  double retarget_min_s() const { return retarget_min_s_; }
  // Copies taken under the lock.
  std::optional<KeyEstimate> last_key() const;
  std::optional<TempoEstimate> last_tempo() const;
  std::vector<double> key_retargets() const;
  std::vector<double> tempo_retargets() const;
  /// The most recent REJECTED_KEEP refusals, oldest first.
  std::vector<Refusal> rejected() const;
  /// Refusals recorded since construction, including those no longer kept.
  std::size_t rejected_total() const;
  std::recursive_mutex& lock() const { return *lock_; }

 private:
  void refuse(double t_s, const char* kind, std::string reason);
  std::optional<std::string> hysteresis(const std::vector<double>& retargets, double t_s) const;

  Chain& chain_;
  std::atomic<bool> enabled_;
  double key_threshold_, tempo_threshold_, retarget_min_s_;
  std::unique_ptr<std::recursive_mutex> own_lock_;
  std::recursive_mutex* lock_;
  std::optional<KeyEstimate> last_key_;
  std::optional<TempoEstimate> last_tempo_;
  std::vector<double> key_retargets_, tempo_retargets_;
  std::deque<Refusal> rejected_;
  std::size_t rejected_total_ = 0;
};

}  // namespace vk
