#pragma once
// Takes from the page: the "record" and "takes" operations, the "take" frames
// and the recordings folder.
//
// A take records the live stream's output (both channels, 16-bit) into the
// recordings folder, named by date, time and the song's name. While it runs, a
// "take" frame goes to every client once a second with its running time; a
// writer failure (a full disk, a removed folder) stops the take, closes its
// file with valid sizes and goes to every client in the take's last frame as
// "error": {"kind", "message"} (not as an error frame: those answer a request,
// and no request asked for this one). A take is
// stopped whenever its stream stops (the master switch, new devices, the
// server stopping).
//
// Threads: the operations run on client handler threads inside a bridge
// commit (the members that need the rack lock take a `RackLock`); the desk's
// own thread "take-monitor" commits its look at a running take every 0.2 s and
// publishes the frames through that commit. Nothing here runs on the audio
// thread.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "engine/settings.hpp"

namespace vk {

class Bridge;
class RackLock;
class TakeRecorder;
struct Publication;

/// The settings key naming the recordings folder.
inline constexpr const char* RECORDINGS_KEY = "recordings_dir";
inline constexpr const char* RECORDINGS_FOLDER_NAME = "Velmora Karaoke";
/// The HTTP route prefix the take files are served under.
inline constexpr const char* TAKES_ROUTE = "/takes/";

/// The user's Music folder: XDG_MUSIC_DIR when set, else Music in the home
/// folder (USERPROFILE on Windows, HOME elsewhere).
std::filesystem::path music_dir();
/// The settings' "recordings_dir" when it is a non-empty text, else
/// music_dir()/"Velmora Karaoke".
std::filesystem::path recordings_dir(const Settings& settings);
/// The file name of a take: "YYYY-MM-DD_HHMMSS_NAME.wav", NAME being the
/// cleaned song name ("take" when nothing is left). ValueError for a name
/// that holds a path separator or "..", which would leave the folder.
std::string take_file_name(const std::string& song_name, std::chrono::system_clock::time_point when);

class TakeDesk {
 public:
  explicit TakeDesk(Bridge& bridge);
  ~TakeDesk();
  TakeDesk(const TakeDesk&) = delete;
  TakeDesk& operator=(const TakeDesk&) = delete;

  /// Starts a take of the running stream; returns its frame. With a take
  /// running, returns that take's frame. RuntimeError while the master switch
  /// is off; the folder's failures escape.
  Json start(const RackLock&, const std::string& song_name);
  /// Stops the running take and returns its last frame; a failure of the
  /// writer is left in `failure`. No take: the last frame.
  Json stop(const RackLock&, std::exception_ptr& failure);
  /// Whether a take is running.
  bool recording(const RackLock&) const;
  /// The "take" frame of the running take, or of the last one.
  Json frame(const RackLock&) const;
  /// {"type": "takes", "folder", "takes": [...]}: the folder's WAV files,
  /// newest first. Takes no lock.
  Json list() const;
  /// Stops a running take because its stream is about to stop; its last
  /// frame goes out with the next `flush`.
  void stream_stopping(const RackLock&);
  /// Hands the frames waiting to go out (the last frames of takes the desk
  /// ended) to `pub`.
  void flush(const RackLock&, Publication& pub);

 private:
  Json frame_of(const TakeRecorder& take, bool recording, const std::string& name) const;
  /// Stops a running take and queues its last frame, carrying `cause`, else
  /// the writer's failure, as "error".
  void end_take(const RackLock&, const Json* cause);
  /// The monitor's look at the running take: ends a failed or orphaned take,
  /// queues the once-a-second frame, and flushes.
  void check(const RackLock&, Publication& pub);
  void monitor_loop();

  Bridge& bridge_;
  // Guarded by the rack lock.
  std::string name_;  // file name of the running or last take
  Json last_frame_;
  std::chrono::steady_clock::time_point last_sent_;
  std::vector<Json> pending_;  // frames waiting for a publication
  // The monitor thread's own wake-up.
  std::mutex monitor_lock_;
  std::condition_variable monitor_cv_;
  bool quit_ = false;
  std::thread monitor_;
};

}  // namespace vk
