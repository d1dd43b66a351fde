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

void PlaybackSource::install(Track* t) { track_.store(t, std::memory_order_release); }

PlaybackSource& PlaybackSource::reset() {
  queue_.clear();
  queue_pos_ = 0;
  served_.store(0);
  playing_.store(false);
  loop_.store(false);
  install(nullptr);
  owned_.clear();
  path_.clear();
  backend_.clear();
  track_sr_ = 0.0;
  last_ = Block{};
  return *this;
}

Json PlaybackSource::set_track(std::vector<float> mono, double track_sr, const std::string& path,
                               const std::string& backend) {
  playing_.store(false);
  auto t = std::make_unique<Track>();
  t->samples = std::move(mono);
  Track* raw = t.get();
  owned_.push_back(std::move(t));
  install(raw);
  path_ = path;
  track_sr_ = track_sr;
  backend_ = backend;
  Json out = Json::object();
  out["path"] = path_;
  out["backend"] = backend_;
  out["samplerate"] = track_sr_;
  out["frames"] = raw->samples.size();
  out["seconds"] = sr() > 0 ? static_cast<double>(raw->samples.size()) / sr() : 0.0;
  return out;
}

PlaybackSource& PlaybackSource::unload() {
  install(nullptr);
  path_.clear();
  playing_.store(false);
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
  return static_cast<double>(t->pos.load()) / sr();
}

bool PlaybackSource::play() {
  if (loaded()) playing_.store(true);
  return playing_.load();
}

bool PlaybackSource::pause() {
  playing_.store(false);
  return false;
}

double PlaybackSource::seek(double seconds) {
  Track* t = track();
  if (t) {
    double len = static_cast<double>(t->samples.size());
    double p = std::clamp(seconds * sr(), 0.0, len);
    t->pos.store(static_cast<std::int64_t>(p));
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
  std::fill(o, o + n, 0.0f);
  if (has_material()) {
    size_t take = std::min(static_cast<size_t>(n), queue_.size() - queue_pos_);
    std::copy_n(queue_.data() + queue_pos_, take, o);
    queue_pos_ += take;
    served_ += static_cast<std::int64_t>(take);
  } else if (Track* t = track(); t && playing_.load()) {
    const auto len = static_cast<std::int64_t>(t->samples.size());
    std::int64_t pos = t->pos.load();
    std::int64_t take = std::min<std::int64_t>(n, std::max<std::int64_t>(0, len - pos));
    std::copy_n(t->samples.data() + pos, take, o);
    pos += take;
    served_ += take;
    if (pos >= len) {
      if (loop_.load()) {
        pos = 0;
        std::int64_t rest = std::min<std::int64_t>(n - take, len);
        std::copy_n(t->samples.data(), rest, o + take);
        pos += rest;
        served_ += rest;
      } else {
        playing_.store(false);
      }
    }
    t->pos.store(pos);
  }
  const float g = static_cast<float>(fval(kGain));
  for (int k = 0; k < n; ++k) o[k] = o[k] * g;
  last_ = out;
  return out;
}

Block PlaybackSource::mix_into(Block bus) noexcept {
  if (!bval(kEnabled)) return bus;
  Block src = render(bus.frames);
  MutBlock out = mix_buf_.view(bus.frames, 1);
  for (int k = 0; k < bus.frames; ++k) out.data[k] = bus.data[k] + src.data[k];
  return out;
}

}  // namespace vk
