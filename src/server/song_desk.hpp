#pragma once
// Backing tracks from the page: the song-analysis objects the bridge owns (the
// adaptive layer, the rolling analyser, the song feed and the chain's song
// tap), the song frames, the song readout and the "song_load" flow.
//
// Threads: the operations run on client handler threads inside bridge commits
// (the members that need the rack lock take a `RackLock`), except `load`,
// which decodes and analyses on the requesting thread holding no lock and
// takes the rack lock only to install the track. The feed's worker
// "songfeed" reports each analysed hop to the desk's thread "song-events",
// which publishes the song frame through a commit: the worker itself never
// waits for the rack lock, since a master-off holds that lock while it waits
// for the worker to stop. The readout takes no lock. Nothing here runs on the
// audio thread except the tap's `push`.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "song/adaptive.hpp"
#include "song/song_tap.hpp"
#include "song/songfeed.hpp"

namespace vk {

class Bridge;
class Chain;
class RackLock;
struct Publication;

/// The transport actions "song_transport" takes, in table order.
inline constexpr const char* TRANSPORT_ACTIONS[] = {"play", "pause", "seek", "loop", "unload"};

class SongDesk {
 public:
  /// Builds the adaptive layer (enabled) and a rolling analyser on the
  /// bridge's chain, the feed of kind "source" (not started) and sets the
  /// chain's song tap to the feed.
  explicit SongDesk(Bridge& bridge);
  ~SongDesk();
  SongDesk(const SongDesk&) = delete;
  SongDesk& operator=(const SongDesk&) = delete;

  /// Stops the event thread and the feed and takes the tap off the chain.
  /// The bridge calls it before anything the event thread uses goes.
  void shutdown();

  AdaptiveLayer& adaptive() { return *adaptive_; }
  SongFeed& feed() { return *feed_; }

  // --- the master switch's hooks ---------------------------------------------
  /// After the stream has started: a new analyser when the chain's rate or
  /// block size is not the one the current analyser was built for (a
  /// re-rate), then the feed starts. `had_track`: a track was loaded before
  /// the stream opened; a re-rate dropped it, and the song frame goes out so
  /// the page drops it too.
  void stream_started(const RackLock&, Publication& pub, bool had_track);
  /// Before the stream stops (and when starting it failed): the feed stops.
  /// Never throws.
  void stream_stopping(const RackLock&) noexcept;

  // --- frames ----------------------------------------------------------------
  /// {"key", "scale", "bpm", "adaptive", "key_conf", "bpm_conf",
  /// "key_source"}: what the adaptive layer left in the rack. Takes no lock.
  Json readout() const;
  /// {"type": "song", "feed", "transport", "readout"}.
  Json song_frame(const RackLock&) const;
  /// {"feed", "transport", "readout"}.
  Json status(const RackLock&) const;

  // --- operations --------------------------------------------------------------
  /// Runs one transport action ("seek" to `value` seconds, null meaning 0.0;
  /// "loop" to the truth of `value`); returns the transport. KeyError for an
  /// action outside TRANSPORT_ACTIONS.
  Json transport(const RackLock&, const Json& action, const Json& value);

  /// Told each stage of a load: {"type": "song_progress", "stage":
  /// "decoding" | "analysing", "fraction" when known}.
  using Progress = std::function<void(const Json&)>;
  /// Decodes and analyses `path` without the rack lock, then installs it in
  /// the playback source, builds a fresh analyser, clears the retarget lists
  /// and shows the whole-file estimates to the adaptive layer at 0.0, and
  /// publishes the state frame and then the song frame. Returns the load
  /// information. RuntimeError while another load runs; a DecodeError leaves
  /// everything as it was.
  Json load(const std::string& path, const Progress& progress = {});
  bool loading() const { return loading_.load(); }

 private:
  /// A new rolling analyser at the chain's rate, with the key method of the
  /// machine setting "song_key_method".
  void renew_analyser(const RackLock&);
  /// The worker's event handler: wakes the event thread.
  void on_song_event() noexcept;
  void events_loop();

  Bridge& bridge_;
  Chain& chain_;
  std::unique_ptr<AdaptiveLayer> adaptive_;
  std::unique_ptr<SongFeed> feed_;
  std::unique_ptr<SongTap> tap_;
  // The rate and block size the current analyser was built for (rack lock).
  double analyser_rate_ = 0.0;
  int analyser_block_ = 0;
  std::atomic<bool> loading_{false};
  // The event thread's wake-up.
  std::mutex events_lock_;
  std::condition_variable events_cv_;
  long events_pending_ = 0;
  bool quit_ = false;
  std::thread events_;
};

}  // namespace vk
