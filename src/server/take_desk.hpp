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
// Threads: the operations run on client handler threads under the bridge
// lock; the desk's own thread "take-monitor" sends the frames of a running
// take. Nothing here runs on the audio thread.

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
class TakeRecorder;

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

  /// Starts a take of the running stream (bridge lock held); returns its
  /// frame. With a take running, returns that take's frame. RuntimeError
  /// while the master switch is off; the folder's failures escape.
  Json start(const std::string& song_name);
  /// Stops the running take (bridge lock held) and returns its last frame;
  /// a failure of the writer is left in `failure`. No take: the last frame.
  Json stop(std::exception_ptr& failure);
  /// Whether a take is running.
  bool recording() const;
  /// The "take" frame of the running take, or of the last one.
  Json frame() const;
  /// {"type": "takes", "folder", "takes": [...]}: the folder's WAV files,
  /// newest first.
  Json list() const;
  /// Stops a running take because its stream is about to stop (bridge lock
  /// held); its frames are sent by the monitor thread.
  void stream_stopping();

 private:
  Json frame_of(const TakeRecorder& take, bool recording, const std::string& name) const;
  Json stop_locked(std::exception_ptr& failure);
  /// Stops a running take (bridge lock held) and queues its last frame for
  /// the monitor, carrying `cause`, else the writer's failure, as "error".
  void end_take(const Json* cause);
  void monitor_loop();

  Bridge& bridge_;
  std::string name_;  // file name of the running or last take
  Json last_frame_;
  std::chrono::steady_clock::time_point last_sent_;
  // Frames and failures waiting for the monitor to broadcast them.
  std::vector<Json> pending_;
  std::mutex monitor_lock_;
  std::condition_variable monitor_cv_;
  bool quit_ = false;
  std::thread monitor_;
};

/// Adds "record" and "takes" to the bridge's operation table.
void add_take_ops(Bridge& bridge);

}  // namespace vk
