/*
 * Turns a stream of audio blocks into periodic key and tempo estimates. `step` pushes a block into
 * the ring; when that completes a hop and enough audio has been heard, it analyses the newest
 * samples and passes the results to the adaptive layer. Ring position, sample count and audio time
 * all advance in `push`, and the later stages rely on them agreeing.
 */
#include "song/songsense.hpp"

#include <algorithm>
#include <cmath>

#include "engine/chain.hpp"

namespace vk {

SongSense::SongSense(Chain* chain, double samplerate, AdaptiveLayer* layer, WholeKeyMethod key_method)
    : sr_(chain ? chain->sr() : samplerate), key_method_(key_method) {
  if (layer) {
    // A given layer is borrowed, so it must outlive this object.
    layer_ = layer;
  } else if (chain) {
    own_layer_ = std::make_unique<AdaptiveLayer>(*chain);
    layer_ = own_layer_.get();
  }
  if (chain) {
    auto num = [&](const char* name) { return chain->get("adaptive", name).get<double>(); };
    profile_ = chain->get("adaptive", "key_profile").get<std::string>();
    key_window_s_ = num("key_window_s");
    key_hop_s_ = num("key_hop_s");
    tempo_min_bpm_ = num("tempo_min_bpm");
    tempo_max_bpm_ = num("tempo_max_bpm");
    tempo_tau0_s_ = num("tempo_tau0_s");
    tempo_sigma_oct_ = num("tempo_sigma_oct");
  }
  // Sized after the chain's settings are read, since they may lengthen the key window. The default
  // 8 s window gives way to the 10 s of tempo: 480000 samples at 48 kHz.
  ring_.assign(static_cast<std::size_t>(std::nearbyint(std::max(key_window_s_, TEMPO_WINDOW_S) * sr_)), 0.0f);
}

SongSense::~SongSense() = default;

bool SongSense::push(std::span<const float> block) noexcept {
  const std::size_t n = block.size();
  const std::size_t size = ring_.size();
  if (n == 0 || size == 0) return false;
  if (n >= size) {
    std::copy(block.end() - static_cast<std::ptrdiff_t>(size), block.end(), ring_.begin());
    write_ = 0;
  } else {
    // Copies in two parts around the end. With size 10, write position 8 and 5 samples, 2 go to
    // the end, 3 to the front, and the position becomes 3.
    const std::size_t first = std::min(n, size - write_);
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(first),
              ring_.begin() + static_cast<std::ptrdiff_t>(write_));
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(first), block.end(), ring_.begin());
    write_ = (write_ + n) % size;
  }
  filled_ = std::min(size, filled_ + n);
  pushed_ += n;
  const double dt = static_cast<double>(n) / sr_;
  t_s_ += dt;
  since_hop_s_ += dt;
  if (since_hop_s_ >= key_hop_s_) {
    // Hops therefore fall on block ends: 1024-sample blocks at 48 kHz complete a 1 s hop after 47
    // blocks, about 1.003 s.
    since_hop_s_ = 0.0;  // the remainder is dropped
    return true;
  }
  return false;
}

std::vector<float> SongSense::window(std::optional<double> seconds) const {
  std::size_t count = filled_;
  if (seconds)
    count = std::min(filled_, static_cast<std::size_t>(std::max(0.0, std::nearbyint(*seconds * sr_))));
  return newest(count);
}

std::vector<float> SongSense::newest(std::size_t count) const {
  count = std::min(count, filled_);
  std::vector<float> out(count);
  const std::size_t size = ring_.size();
  // The newest sample sits just before the write position.
  const std::size_t start = (write_ + size - count % size) % size;
  for (std::size_t i = 0; i < count; ++i) out[i] = ring_[(start + i) % size];
  return out;
}

void SongSense::catch_up_peaks() {
  const auto hop = static_cast<std::size_t>(CHROMA_HOP);
  // Audio older than the ring is gone: its frames are skipped.
  const std::size_t oldest = pushed_ - filled_;
  // Rounded up to keep frames on the hop grid; with a hop of 1000, an oldest sample of 2500 would
  // give 3000.
  if (peaks_.next_frame_start() < oldest) peaks_.skip_to((oldest + hop - 1) / hop * hop);
  const std::size_t start = peaks_.next_frame_start();
  // The rounding can pass the end of the audio, and pushed_ - start would then wrap.
  if (start >= pushed_) return;
  peaks_.add(newest(pushed_ - start), sr_);
}

KeyEstimate SongSense::analyse_key() {
  if (key_method_ == WholeKeyMethod::peaks) {
    catch_up_peaks();
    return peaks_.estimate();
  }
  const std::vector<float> w = window(key_window_s_);
  return detect_key(std::span<const float>(w), sr_, profile_, ROLLING_ONSET_WEIGHT);
}

TempoEstimate SongSense::analyse_tempo() const {
  const std::vector<float> w = window(TEMPO_WINDOW_S);
  return detect_tempo(std::span<const float>(w), sr_, tempo_tau0_s_, tempo_sigma_oct_, tempo_min_bpm_,
                      tempo_max_bpm_);
}

std::pair<std::optional<KeyEstimate>, std::optional<TempoEstimate>> SongSense::step(
    std::span<const float> block, bool tempo) {
  const bool hop = push(block);
  // With the defaults, the first key comes on the first hop at 8 s or later and the first tempo at
  // 10 s or later.
  if (!hop || !ready_key()) return {std::nullopt, std::nullopt};
  std::optional<KeyEstimate> key = analyse_key();
  std::optional<TempoEstimate> tempo_estimate;
  if (tempo && ready_tempo()) tempo_estimate = analyse_tempo();
  if (layer_) {
    // Only a `peaks` key is held back by low confidence; the tempo is reported either way.
    if (key_method_ == WholeKeyMethod::blend || key->confidence >= ROLLING_PEAKS_MIN_CONFIDENCE)
      layer_->observe_key(*key, t_s_);
    if (tempo_estimate) layer_->observe_tempo(*tempo_estimate, t_s_);
  }
  return {std::move(key), std::move(tempo_estimate)};
}

}  // namespace vk
