/*
 * Plays mono material, either fed samples or an installed track, and mixes it into a bus. Control
 * calls swap tracks, post seeks and change the transport through atomics, while `render` picks
 * those changes up at block boundaries. A replaced track is parked in `retired_` and freed by a
 * later control call, once no block has it announced in `reading_`. `transport_` carries the
 * playing flag in bit 0 and a change count above it.
 */
#include "engine/source.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

const GroupSpec& PlaybackSource::Spec() {
  static const GroupSpec spec{
      "source",
      "Playback source",
      {p_bool("enabled", false, "SOURCE"), p_float("gain", 1.0, 0.0, 8.0, "linear", "lin", "SRC GAIN")},
      {},
      "03",
      true};
  return spec;
}

PlaybackSource::PlaybackSource(double samplerate, int blocksize) : ParamGroup(Spec(), samplerate, blocksize) {
  bind(kEnabled, "enabled");
  bind(kGain, "gain");
  // `render` and `mix_into` take their output views from these buffers; a blocksize of 128 still
  // reserves 1024 frames.
  render_buf_.reserve(std::max(blocksize, 1024), 1);
  mix_buf_.reserve(std::max(blocksize, 1024), 1);
  reset();
}

PlaybackSource::~PlaybackSource() = default;

void PlaybackSource::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  render_buf_.reserve(blocksize, 1);
  mix_buf_.reserve(blocksize, 1);
}

// Takes ownership of `t`; null leaves no track. If the reserve throws, the old track is still
// current.
void PlaybackSource::install(std::unique_ptr<Track> t) {
  retired_.reserve(retired_.size() + 1);  // the one step that can fail, before anything changes
  // Sequentially consistent with `enter`: once the exchange is done, a block
  // that has not announced the old track yet will find the new one instead.
  track_.exchange(t.get(), std::memory_order_seq_cst);
  // The old track may still be in use by a block, so it is parked here and not destroyed at once.
  if (current_) retired_.push_back(std::move(current_));
  current_ = std::move(t);
  collect();
}

// Frees every retired track except the one announced in `reading_`; that one waits for a later
// call.
void PlaybackSource::collect() noexcept {
  const Track* busy = reading_.load(std::memory_order_seq_cst);
  std::erase_if(retired_, [busy](const std::unique_ptr<Track>& t) { return t.get() != busy; });
}

// Announces the track before using it, then checks that it is still current. Without the second
// load, a swap between load and announcement could let `collect` free the track about to be read.
// The caller pairs this with `leave`.
PlaybackSource::Track* PlaybackSource::enter() noexcept {
  Track* t = track_.load(std::memory_order_seq_cst);
  for (;;) {
    reading_.store(t, std::memory_order_seq_cst);
    Track* again = track_.load(std::memory_order_seq_cst);
    if (again == t) return t;
    t = again;  // replaced meanwhile: announce the new one instead
  }
}

// Applies a pending seek and returns the position to play from; a negative `seek_to` means that
// none is pending.
std::int64_t PlaybackSource::settle(Track& t) noexcept {
  std::int64_t want = t.seek_to.load(std::memory_order_acquire);
  if (want < 0) return t.pos.load(std::memory_order_relaxed);
  // The position first, then the request off: a reader that finds no request
  // finds the sought position (or later) already in place. A newer seek that
  // arrived meanwhile stays pending for the next block.
  t.pos.store(want, std::memory_order_release);
  t.seek_to.compare_exchange_strong(want, -1, std::memory_order_acq_rel);
  return t.pos.load(std::memory_order_relaxed);
}

PlaybackSource& PlaybackSource::reset() {
  queue_.clear();
  queue_pos_ = 0;
  served_.store(0);
  set_playing(false);
  loop_.store(false);
  install(nullptr);
  path_.clear();
  backend_.clear();
  track_sr_ = 0.0;
  last_ = Block{};
  return *this;
}

Json PlaybackSource::set_track(std::vector<float> mono, double track_sr, const std::string& path,
                               const std::string& backend) {
  // Stopped before the swap, so the new track waits for `play`.
  set_playing(false);
  auto t = std::make_unique<Track>();
  t->samples = std::move(mono);
  // Read before the move below, which leaves `t` empty.
  const std::size_t frames = t->samples.size();
  install(std::move(t));
  path_ = path;
  track_sr_ = track_sr;
  backend_ = backend;
  Json out = Json::object();
  out["path"] = path_;
  out["backend"] = backend_;
  out["samplerate"] = track_sr_;
  out["frames"] = frames;
  // `render` uses one track sample per output frame, so length is measured at the engine rate:
  // 96000 frames at 48000 Hz give 2.0 seconds.
  out["seconds"] = sr() > 0 ? static_cast<double>(frames) / sr() : 0.0;
  return out;
}

PlaybackSource& PlaybackSource::unload() {
  install(nullptr);
  path_.clear();
  set_playing(false);
  return *this;
}

bool PlaybackSource::loaded() const { return track() != nullptr; }

double PlaybackSource::duration_s() const {
  Track* t = track();
  if (!t || sr() <= 0) return 0.0;
  return static_cast<double>(t->samples.size()) / sr();
}

double PlaybackSource::position_s() const {
  Track* t = track();
  if (!t || sr() <= 0) return 0.0;
  // A pending seek is reported first, so the new position shows before a block has applied it.
  const std::int64_t want = t->seek_to.load(std::memory_order_acquire);
  return static_cast<double>(want >= 0 ? want : t->pos.load(std::memory_order_acquire)) / sr();
}

// The count rises even when the flag stays the same, which lets `render` notice a repeated play.
// From 4 (count 2, stopped), play gives 7 (count 3, playing).
void PlaybackSource::set_playing(bool on) noexcept {
  std::uint64_t cur = transport_.load();
  while (!transport_.compare_exchange_weak(cur, (((cur >> 1) + 1) << 1) | (on ? 1u : 0u))) {
  }
}

bool PlaybackSource::play() {
  collect();
  if (!loaded()) return playing();
  set_playing(true);
  return true;
}

bool PlaybackSource::pause() {
  collect();
  set_playing(false);
  return false;
}

double PlaybackSource::seek(double seconds) {
  collect();
  Track* t = track();
  if (t) {
    double len = static_cast<double>(t->samples.size());
    // Seeking to the very end is allowed; `render` then finds nothing left to copy.
    double p = std::clamp(seconds * sr(), 0.0, len);
    // Only the request is stored here; `pos` is moved by `settle` inside a block.
    t->seek_to.store(static_cast<std::int64_t>(p), std::memory_order_release);
  }
  return position_s();
}

Json PlaybackSource::transport() const {
  Json out = Json::object();
  out["loaded"] = loaded();
  out["path"] = path_;
  out["backend"] = backend_;
  out["playing"] = playing();
  out["loop"] = loop();
  out["position_s"] = position_s();
  out["duration_s"] = duration_s();
  out["enabled"] = bval(kEnabled);
  return out;
}

// Drops the samples already served, then appends, so the queue does not keep growing with played
// material.
PlaybackSource& PlaybackSource::feed(Block samples) {
  if (queue_pos_ > 0) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_pos_));
    queue_pos_ = 0;
  }
  queue_.insert(queue_.end(), samples.data, samples.data + samples.size());
  return *this;
}

Block PlaybackSource::render(int n) {
  if (n <= 0) return Block{};
  MutBlock out = render_buf_.view(n, 1);
  float* o = out.data;
  // Whatever the source cannot fill stays silent: 100 queued samples in a 128-frame block leave 28
  // zeros.
  std::fill(o, o + n, 0.0f);
  // Queued samples take precedence, and the track does not advance during such a block.
  if (has_material()) {
    size_t take = std::min(static_cast<size_t>(n), queue_.size() - queue_pos_);
    std::copy_n(queue_.data() + queue_pos_, take, o);
    queue_pos_ += take;
    served_ += static_cast<std::int64_t>(take);
  } else if (Track* t = enter()) {
    // Taken once per block, so the end of the track can be checked against the state the block
    // began with.
    const std::uint64_t seen = transport_.load();
    if ((seen & 1u) != 0) {
      const auto len = static_cast<std::int64_t>(t->samples.size());
      std::int64_t pos = settle(*t);
      std::int64_t take = std::min<std::int64_t>(n, std::max<std::int64_t>(0, len - pos));
      std::copy_n(t->samples.data() + pos, take, o);
      pos += take;
      served_ += take;
      if (pos >= len) {
        if (loop_.load()) {
          pos = 0;
          // With 1000 samples, position 950 and a 128-frame block, 50 come from the end and 78
          // from the start, leaving the position at 78.
          std::int64_t rest = std::min<std::int64_t>(n - take, len);
          std::copy_n(t->samples.data(), rest, o + take);
          pos += rest;
          served_ += rest;
        } else {
          // The end stops the track unless a play or pause came since this
          // block began (a play with a seek back must outlive it).
          std::uint64_t expect = seen;
          transport_.compare_exchange_strong(expect, seen & ~std::uint64_t{1});
        }
      }
      // Stored after the copy; a seek that arrived during the block is still in `seek_to` and
      // overrides this next time.
      t->pos.store(pos, std::memory_order_release);
    } else {
      settle(*t);  // stopped: a seek still lands
    }
    // Comes after the last use of `t`, since the announcement is what keeps `collect` from freeing
    // it.
    leave();
  }
  const float g = static_cast<float>(fval(kGain));
  for (int k = 0; k < n; ++k) o[k] = o[k] * g;
  last_ = out;
  return out;
}

// When disabled, the bus is returned as it came and neither queue nor track advances. Otherwise
// the sum goes to `mix_buf_`, leaving the input unchanged. The bus is read at one sample per
// frame, so it must be mono.
Block PlaybackSource::mix_into(Block bus) noexcept {
  if (!bval(kEnabled)) return bus;
  Block src = render(bus.frames);
  MutBlock out = mix_buf_.view(bus.frames, 1);
  for (int k = 0; k < bus.frames; ++k) out.data[k] = bus.data[k] + src.data[k];
  return out;
}

}  // namespace vk
