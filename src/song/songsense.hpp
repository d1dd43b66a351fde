#pragma once
// The rolling analyser: backing-track audio is pushed block by block into a
// preallocated ring; once per hop it runs key detection over the last
// `key_window_s` seconds (plain time average) and tempo detection over the
// last 10 s, and hands both to its adaptive layer. With the key method
// `peaks` (the machine setting "song_key_method") the key is instead read
// from the peak-picked chroma of everything heard since the analyser was
// built (`PeakKeyTracker`), on the same hops. Audio time and the hop
// timer are sums of block length / sample rate, so an offline render and a
// live performance decide alike.
//
// Threads: one at a time (the song-feed worker, or the owner). `push` only
// copies into the ring and never allocates; `step` analyses and allocates.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "song/adaptive.hpp"
#include "song/key.hpp"
#include "song/key_peaks.hpp"
#include "song/key_rolling.hpp"
#include "song/tempo.hpp"

namespace vk {

class Chain;

inline constexpr double TEMPO_WINDOW_S = 10.0;
inline constexpr double ROLLING_ONSET_WEIGHT = 0.0;
/// With the key method `peaks`, a hop's key reaches the adaptive layer only
/// at this confidence or above; below it the rack keeps what it holds (the
/// whole file's key from the load, or an earlier confident hop).
inline constexpr double ROLLING_PEAKS_MIN_CONFIDENCE = 0.6;

class SongSense {
 public:
  /// With a chain: its sample rate, its `adaptive` group's settings (read once,
  /// here) and, unless one is given, a new adaptive layer on it. Without a
  /// chain: `samplerate`, the group's defaults and only the given layer.
  /// `key_method` chooses the rolling key (see the top of this file).
  explicit SongSense(Chain* chain = nullptr, double samplerate = 48000.0, AdaptiveLayer* layer = nullptr,
                     WholeKeyMethod key_method = WholeKeyMethod::blend);
  virtual ~SongSense();
  SongSense(const SongSense&) = delete;
  SongSense& operator=(const SongSense&) = delete;

  /// Copies a block into the ring; true when a hop completed. No allocation.
  bool push(std::span<const float> block) noexcept;
  /// The most recent audio, oldest first (the last `seconds` when given).
  std::vector<float> window(std::optional<double> seconds = std::nullopt) const;
  /// `blend`: the key of the last `key_window_s`. `peaks`: first analyses the
  /// frames completed since the last call, then the key of all of them.
  KeyEstimate analyse_key();
  TempoEstimate analyse_tempo() const;
  bool ready_key() const { return t_s_ >= key_window_s_; }
  bool ready_tempo() const { return t_s_ >= TEMPO_WINDOW_S; }
  /// Pushes the block; on a completed hop with a full key window, analyses
  /// (tempo too when asked and ready) and reports to the adaptive layer (a
  /// `peaks` key below ROLLING_PEAKS_MIN_CONFIDENCE is returned, not reported).
  /// Virtual so that a feed can be driven by an analyser that observes or fails.
  virtual std::pair<std::optional<KeyEstimate>, std::optional<TempoEstimate>> step(
      std::span<const float> block, bool tempo = true);

  double samplerate() const { return sr_; }
  WholeKeyMethod key_method() const { return key_method_; }
  /// Samples pushed since construction.
  std::size_t pushed() const { return pushed_; }
  /// The `peaks` key's accumulated frames (untouched with `blend`).
  const PeakKeyTracker& peak_key() const { return peaks_; }
  double t_s() const { return t_s_; }
  std::size_t ring_size() const { return ring_.size(); }
  std::size_t filled() const { return filled_; }
  AdaptiveLayer* adaptive() const { return layer_; }
  const std::string& profile() const { return profile_; }
  double key_window_s() const { return key_window_s_; }
  double key_hop_s() const { return key_hop_s_; }
  double tempo_min_bpm() const { return tempo_min_bpm_; }
  double tempo_max_bpm() const { return tempo_max_bpm_; }
  double tempo_tau0_s() const { return tempo_tau0_s_; }
  double tempo_sigma_oct() const { return tempo_sigma_oct_; }

 private:
  std::vector<float> newest(std::size_t count) const;
  void catch_up_peaks();

  double sr_;
  WholeKeyMethod key_method_;
  PeakKeyTracker peaks_;
  std::unique_ptr<AdaptiveLayer> own_layer_;
  AdaptiveLayer* layer_ = nullptr;
  std::string profile_ = std::string(DEFAULT_PROFILE);
  double key_window_s_ = 8.0, key_hop_s_ = 1.0;
  double tempo_min_bpm_ = TEMPO_MIN_BPM, tempo_max_bpm_ = TEMPO_MAX_BPM;
  double tempo_tau0_s_ = TEMPO_TAU0_S, tempo_sigma_oct_ = TEMPO_SIGMA_OCT;
  std::vector<float> ring_;
  std::size_t write_ = 0, filled_ = 0, pushed_ = 0;
  double t_s_ = 0.0, since_hop_s_ = 0.0;
};

}  // namespace vk
