/*
 * Ties the loaded song to its analysis and tells clients about both. The chain's tap passes audio
 * to the feed, whose analyser reports key and tempo to the adaptive layer; each report raises a
 * counter, and a separate thread turns it into a song frame. Loading decodes and analyses without
 * the rack lock and takes it just to read settings and to install the result. The analyser is tied
 * to the chain's rate and block size, so it is replaced when these change and after each load.
 */
#include "server/song_desk.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/thread_name.hpp"
#include "engine/chain.hpp"
#include "server/bridge.hpp"
#include "server/request.hpp"
#include "song/decode.hpp"
#include "song/key_peaks.hpp"
#include "song/songsense.hpp"
#include "song/tempo.hpp"
#include "song/whole.hpp"

namespace vk {

namespace {

// `v` to `places` decimals, halves to the even neighbour.
double round_to(double v, int places) {
  // Halves go to even under the default rounding mode: 0.125 to 2 places is 12.5, then 12, then
  // 0.12.
  const double scale = std::pow(10.0, places);
  return std::nearbyint(v * scale) / scale;
}

// Decoding progress goes out at most this often (and at each whole percent at most once).
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(100);

Json progress_frame(const char* stage, std::optional<double> fraction = std::nullopt) {
  Json f = Json{{"type", "song_progress"}, {"stage", stage}};
  if (fraction) f["fraction"] = *fraction;
  return f;
}

}  // namespace

SongDesk::SongDesk(Bridge& bridge)
    : bridge_(bridge), chain_(bridge.chain()), adaptive_(std::make_unique<AdaptiveLayer>(chain_, true)) {
  // Remembered so that stream_started can tell whether the chain has changed since the analyser
  // was built.
  analyser_rate_ = chain_.sr();
  analyser_block_ = chain_.blocksize();
  // The callback ignores the estimates it is given; the song frame reads the latest ones from the
  // adaptive layer when it is built.
  feed_ = std::make_unique<SongFeed>(
      std::make_shared<SongSense>(&chain_, 0.0, adaptive_.get()), "source",
      [this](const KeyEstimate&, const std::optional<TempoEstimate>&) { on_song_event(); });
  tap_ = std::make_unique<SongTap>(*feed_);
  chain_.set_song_tap(tap_.get());
  // Started last, because events_loop builds frames from the feed and the adaptive layer.
  events_ = std::thread([this] { events_loop(); });
}

SongDesk::~SongDesk() { shutdown(); }

void SongDesk::shutdown() {
  {
    // Setting the flag under the lock keeps events_loop from missing it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> g(events_lock_);
    quit_ = true;
  }
  events_cv_.notify_all();
  // The thread may be inside a commit, which this waits out, so the caller must not hold the rack
  // lock. On a second call, as from the destructor, there is nothing left to join.
  if (events_.joinable()) events_.join();
  feed_->stop();
  // The chain keeps a bare pointer to the tap, so it is taken back before the tap is destroyed.
  chain_.set_song_tap(nullptr);
}

void SongDesk::renew_analyser(const RackLock& lock) {
  const WholeKeyMethod method = whole_key_method(bridge_.settings(lock));
  // The new analyser reports to the same adaptive layer, so the readings held there outlast the
  // exchange.
  feed_->set_analyser(std::make_shared<SongSense>(&chain_, 0.0, adaptive_.get(), method));
  analyser_rate_ = chain_.sr();
  analyser_block_ = chain_.blocksize();
}

void SongDesk::stream_started(const RackLock& lock, Publication& pub, bool had_track) {
  const bool rerated = chain_.sr() != analyser_rate_ || chain_.blocksize() != analyser_block_;
  // Comes before the feed starts, so audio at the new rate never reaches an analyser built for the
  // old one.
  if (rerated) renew_analyser(lock);
  feed_->start();
  if (rerated && had_track) pub.broadcast(song_frame(lock));
}

void SongDesk::stream_stopping(const RackLock&) noexcept {
  try {
    feed_->stop();
  } catch (...) {
    // The feed's own failure to stop never keeps the stream open.
  }
}

// --- frames ------------------------------------------------------------------

Json SongDesk::readout() const {
  const std::optional<KeyEstimate> key = adaptive_->last_key();
  const std::optional<TempoEstimate> tempo = adaptive_->last_tempo();
  const bool on = adaptive_->enabled();
  Json r = Json::object();
  // Key, scale and tempo are the values the effects are set to, not the estimates. The confidences
  // below belong to the last estimates, so in manual mode they may describe a different key.
  r["key"] = chain_.get("autotune", "key");
  r["scale"] = chain_.get("autotune", "scale");
  r["bpm"] = chain_.get("echo", "bpm").get<double>();
  r["adaptive"] = on;
  r["key_conf"] = key ? key->confidence : 0.0;
  r["bpm_conf"] = tempo ? tempo->confidence : 0.0;
  r["key_source"] = on ? "auto" : "manual";
  return r;
}

Json SongDesk::status(const RackLock&) const {
  return Json{{"feed", feed_->status()}, {"transport", chain_.source().transport()}, {"readout", readout()}};
}

Json SongDesk::song_frame(const RackLock& lock) const {
  Json f = Json{{"type", "song"}};
  const Json fields = status(lock);
  for (const auto& [k, v] : fields.items()) f[k] = v;
  return f;
}

// --- the transport -------------------------------------------------------------

Json SongDesk::transport(const RackLock&, const Json& action, const Json& value) {
  PlaybackSource& source = chain_.source();
  // An action that is not text becomes an empty name, matches no branch and ends in the KeyError,
  // which shows its literal form.
  const std::string name = action.is_string() ? action.get<std::string>() : std::string();
  if (name == "play") {
    chain_.source().set("enabled", true);
    source.play();
  } else if (name == "pause") {
    source.pause();
  } else if (name == "seek") {
    const double seconds = value.is_null() ? 0.0 : request::float_of(value);
    // float_of lets the text "nan" through, so it is stopped here. A missing position (null) means
    // the start.
    if (std::isnan(seconds)) throw ValueError("cannot seek to " + repr_float(seconds) + " seconds");
    source.seek(seconds);
  } else if (name == "loop") {
    source.set_loop(truthy(value));
  } else if (name == "unload") {
    source.unload();
  } else {
    throw KeyError("unknown transport action " + (action.is_string() ? quote_literal(name) : repr(action)));
  }
  return source.transport();
}

// --- loading -------------------------------------------------------------------

Json SongDesk::load(const std::string& path, const Progress& progress) {
  // A second load fails at once instead of waiting. `Done` is created after this test, as
  // otherwise the refused call would clear the flag of the load still running.
  if (loading_.exchange(true))
    throw RuntimeError("a song is already loading; wait until it has finished, then load " + repr_str(path));
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{loading_};
  auto tell = [&](const Json& frame) {
    if (progress) progress(frame);
  };

  // What the decode and the analysis need, read once.
  struct Wanted {
    double rate;
    std::string profile;
    WholeKeyMethod method;
  };
  // Copies taken under the lock; a setting changed during the decode does not affect this load.
  const Wanted wanted = bridge_.commit([&](const RackLock& lock, Publication&) {
    return Wanted{chain_.sr(), chain_.get("adaptive", "key_profile").get<std::string>(),
                  whole_key_method(bridge_.settings(lock))};
  });

  // Without any lock from here: an ffmpeg decode of a long file takes minutes.
  tell(progress_frame("decoding"));
  auto last_sent = std::chrono::steady_clock::now();
  double last_fraction = 0.0;
  const DecodeProgress on_fraction = [&](double fraction) {
    const auto now = std::chrono::steady_clock::now();
    // Both limits must be passed: after 0.10 was sent, 0.105 is held back however late it comes,
    // and 0.15 is held back if it comes within 100 ms. A fraction of 1.0 always goes out.
    if (fraction < 1.0 && (now - last_sent < PROGRESS_PERIOD || fraction - last_fraction < 0.01)) return;
    last_sent = now;
    last_fraction = fraction;
    tell(progress_frame("decoding", fraction));
  };
  DecodedAudio track = load_audio(path, std::nullopt, wanted.rate, on_fraction);
  tell(progress_frame("analysing"));
  // Runs once, on the track as first decoded. Resampling below changes neither key nor tempo, so
  // the estimate stays valid.
  const SongEstimate estimate =
      analyse_whole(track.samples, track.samplerate, nullptr, nullptr, wanted.profile, wanted.method);

  // Repeats until the chain's rate holds still. A track decoded at 44100 for a chain now at 48000
  // is 3900 off, so the commit returns nothing, the track is resampled and the next round installs
  // it.
  for (;;) {
    std::optional<Json> info =
        bridge_.commit([&](const RackLock& lock, Publication& pub) -> std::optional<Json> {
          // A stream that opened at another rate meanwhile re-rated the chain.
          if (std::abs(chain_.sr() - track.samplerate) > 0.5) return std::nullopt;
          // The samples are moved out just in the round that succeeds; a round that gives up
          // leaves them whole for resampling.
          Json out =
              chain_.source().set_track(std::move(track.samples), track.samplerate, path, track.backend);
          chain_.source().set("enabled", true);
          renew_analyser(lock);
          adaptive_->clear_retargets();
          // The estimate steers the effects just while adaptive mode is on, but the reply carries
          // it either way.
          if (adaptive_->enabled()) {
            adaptive_->observe_key(estimate.key, 0.0);
            if (estimate.tempo) adaptive_->observe_tempo(*estimate.tempo, 0.0);
          }
          out["key"] = Json{{"tonic", estimate.key.tonic},
                            {"mode", estimate.key.mode},
                            {"confidence", round_to(estimate.key.confidence, 4)}};
          out["tempo"] = estimate.tempo ? Json{{"bpm", round_to(estimate.tempo->bpm, 2)},
                                               {"confidence", round_to(estimate.tempo->confidence, 4)}}
                                        : Json(nullptr);
          // Read after the estimates were observed, so "applied" may differ from the estimated
          // key, for instance in manual mode.
          const auto [key, scale] = adaptive_->current_key();
          out["applied"] = Json::array({key, scale});
          pub.broadcast(bridge_.state_frame(lock));
          pub.broadcast(song_frame(lock));
          return out;
        });
    if (info) return std::move(*info);
    // The track follows the chain's new rate, outside the lock again.
    const double rate = bridge_.commit([&](const RackLock&, Publication&) { return chain_.sr(); });
    // Done without the lock because it takes time on a long song. The rate may change again
    // meanwhile, which the next round's test catches.
    const std::vector<double> r = resample(std::span<const float>(track.samples), track.samplerate, rate);
    track.samples.assign(r.begin(), r.end());
    track.samplerate = rate;
  }
}

// --- song events ---------------------------------------------------------------

void SongDesk::on_song_event() noexcept {
  try {
    std::lock_guard<std::mutex> g(events_lock_);
    // Counting is the whole job here, so the analysis is not held up by building or sending a
    // frame.
    ++events_pending_;
  } catch (...) {
    return;  // a song frame less; the analysis goes on
  }
  events_cv_.notify_one();
}

void SongDesk::events_loop() {
  set_current_thread_name("song-events");
  std::unique_lock<std::mutex> g(events_lock_);
  for (;;) {
    events_cv_.wait(g, [&] { return quit_ || events_pending_ > 0; });
    if (quit_) return;
    // Events that piled up share one frame: three before the thread wakes give a single broadcast,
    // which shows the newest state anyway.
    events_pending_ = 0;
    // Released during the commit, so on_song_event can go on counting while this thread waits for
    // the rack.
    g.unlock();
    try {
      bridge_.commit([&](const RackLock& lock, Publication& pub) { pub.broadcast(song_frame(lock)); });
    } catch (...) {
      // A song frame that could not be built or sent is skipped.
    }
    g.lock();
  }
}

}  // namespace vk
