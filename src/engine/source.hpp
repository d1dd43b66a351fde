#pragma once
// The playback source: the backing track played by the rack itself and mixed
// into the mono bus after the microphone paths.
//
// Threads: `render`/`mix_into` run on the audio thread; `set_track` and the
// transport run on control threads under the bridge lock. A track and its
// position are published together as one pointer, so the audio thread sees the
// old track with its position or the new one at 0, never a mixture.
//
// Memory: the audio thread never allocates or frees. While it reads a track it
// announces that track in `reading_`; a replaced track is retired on the
// control side and freed there as soon as the audio thread no longer announces
// it: at once, or at the next load, unload, play, pause or seek.
//
// Transport: play and pause are counted, so a block that reaches the end of
// the track stops it only if no play or pause came after that block began.
//
// Seeks: the audio thread alone writes a track's position. A seek leaves the
// wanted position in the track's `seek_to`, which the audio thread takes over
// at the start of its next block, so a block in flight never undoes a seek.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/param.hpp"

namespace vk {

class PlaybackSource : public ParamGroup {
 public:
  enum Index { kEnabled, kGain };
  static const GroupSpec& Spec();

  explicit PlaybackSource(double samplerate = 48000.0, int blocksize = 128);
  ~PlaybackSource() override;

  void set_rate(double samplerate, int blocksize) override;

  /// Empties the queue, unloads the track and stops the transport.
  PlaybackSource& reset();
  /// Installs decoded mono audio at the rack's rate; returns {"path",
  /// "backend", "samplerate", "frames", "seconds"}.
  Json set_track(std::vector<float> mono, double track_sr, const std::string& path,
                 const std::string& backend);
  PlaybackSource& unload();

  double duration_s() const;
  double position_s() const;
  bool play();
  bool pause();
  double seek(double seconds);
  bool loop() const { return loop_.load(); }
  void set_loop(bool on) { loop_.store(on); }
  bool playing() const { return (transport_.load() & 1u) != 0; }
  bool loaded() const;
  /// Tracks replaced or unloaded but not yet freed (the audio thread was still
  /// reading one of them); at most one once any later control call has run.
  std::size_t retired_tracks() const { return retired_.size(); }
  const std::string& track_path() const { return path_; }
  const std::string& track_backend() const { return backend_; }
  double track_sr() const { return track_sr_; }
  std::int64_t frames_served() const { return served_.load(); }
  /// {"loaded","path","backend","playing","loop","position_s","duration_s","enabled"}.
  Json transport() const;

  /// Appends material served before the track (offline renders only).
  PlaybackSource& feed(Block samples);
  bool has_material() const { return queue_pos_ < queue_.size(); }

  /// The next n samples after the gain (a view of owned storage).
  Block render(int n);
  /// The bus itself when disabled, else bus + render(frames).
  Block mix_into(Block bus) noexcept;
  /// The block rendered most recently.
  Block last_render() const { return last_; }

 private:
  struct Track {
    std::vector<float> samples;
    std::atomic<std::int64_t> pos{0};       // written by the audio thread only
    std::atomic<std::int64_t> seek_to{-1};  // a seek not yet taken over; -1 for none
  };
  // The current track as the control side sees it (under the bridge lock).
  Track* track() const { return track_.load(std::memory_order_acquire); }
  // Publishes `t` and retires the track it replaces.
  void install(std::unique_ptr<Track> t);
  // Frees every retired track the audio thread no longer announces.
  void collect() noexcept;
  // Audio thread: the current track, announced in `reading_` until `leave`.
  Track* enter() noexcept;
  void leave() noexcept { reading_.store(nullptr, std::memory_order_release); }
  // Audio thread: takes over a pending seek; returns the position to play from.
  static std::int64_t settle(Track& t) noexcept;

  std::atomic<Track*> track_{nullptr};
  std::atomic<Track*> reading_{nullptr};
  std::unique_ptr<Track> current_;               // owns what track_ points to
  std::vector<std::unique_ptr<Track>> retired_;  // replaced, maybe still being read
  std::string path_;
  std::string backend_;
  double track_sr_ = 0.0;
  // Control side: sets the playing bit and counts the change in the bits above.
  void set_playing(bool on) noexcept;

  // Bit 0: playing; the bits above: how many times the control side set it.
  std::atomic<std::uint64_t> transport_{0};
  std::atomic<bool> loop_{false};
  std::atomic<std::int64_t> served_{0};
  std::vector<float> queue_;
  size_t queue_pos_ = 0;
  BlockBuffer render_buf_;
  BlockBuffer mix_buf_;
  Block last_{};
};

}  // namespace vk
