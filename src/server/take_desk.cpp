/*
 * Records the live stream's output into WAV files and tells the clients how a take goes. `start`
 * attaches a recorder to the chain and `stop` detaches it; the chain holding a recorder is what
 * marks a take as running. A take that the desk ends by itself goes through `end_take`, which
 * queues its last frame in `pending_` until `flush` hands it to a publication. The monitor thread
 * works through bridge commits, so it shares the name, the frames and the queue with client
 * operations under the rack lock.
 */
#include "server/take_desk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"
#include "base/thread_name.hpp"
#include "engine/chain.hpp"
#include "engine/wav16.hpp"
#include "server/bridge.hpp"
#include "server/platform.hpp"
#include "server/utf8.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

// How often a running take's frame goes out, and how often the monitor looks.
constexpr auto FRAME_PERIOD = std::chrono::seconds(1);
constexpr auto MONITOR_PERIOD = std::chrono::milliseconds(200);
constexpr std::size_t MAX_LISTED = 100;

// The kind and text of a failure, as error frames carry them.
std::pair<std::string, std::string> describe(const std::exception_ptr& failure) {
  // The handlers run from specific to general: `filesystem_error` is a `system_error`, which is a
  // `std::exception`, so a broader handler placed first would lose the precise kind.
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  } catch (const fs::filesystem_error& e) {
    return {os_error_kind(e.code()), e.what()};
  } catch (const std::system_error& e) {
    return {os_error_kind(e.code()), e.what()};
  } catch (const std::exception& e) {
    return {"RuntimeError", e.what()};
  } catch (...) {
    return {"RuntimeError", "unknown failure"};
  }
}

// Seconds of audio a take file's header states, or 0 when it is not one.
double wav_seconds(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[WAV16_HEADER_BYTES] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0.0;
  auto u32 = [&](int at) {
    // The top byte is widened to unsigned before the shift, so sizes of 2 GiB and more do not turn
    // negative.
    return static_cast<double>(h[at] | h[at + 1] << 8 | h[at + 2] << 16 |
                               static_cast<std::uint32_t>(h[at + 3]) << 24);
  };
  // Offset 28 holds the bytes per second and offset 40 the size of the audio data. For 16-bit
  // stereo at 48000 Hz the rate is 192000, so 1920000 data bytes give 10 seconds. The zero check
  // covers a header without a rate.
  const double byte_rate = u32(28);
  return byte_rate > 0 ? u32(40) / byte_rate : 0.0;
}

}  // namespace

fs::path music_dir() { return platform::music_dir(); }

fs::path recordings_dir(const Settings& settings) {
  const Json v = settings.get(RECORDINGS_KEY);
  if (v.is_string() && !v.get<std::string>().empty()) return fs::path(v.get<std::string>());
  return music_dir() / RECORDINGS_FOLDER_NAME;
}

std::string take_file_name(const std::string& song_name, std::chrono::system_clock::time_point when) {
  // A separator, or ".." standing as a name of its own, would lead out of the
  // folder; dots inside a title ("Wait...") do not.
  if (song_name.find('/') != std::string::npos || song_name.find('\\') != std::string::npos ||
      trim(song_name) == "..")
    throw ValueError("take name " + repr_str(song_name) + " would leave the recordings folder");
  std::string stem = clean_preset_name(song_name);
  if (stem.empty()) stem = "take";
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // These variants fill the caller's own struct; plain `localtime` may share one buffer between
  // threads.
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  return std::string(stamp) + "_" + stem + ".wav";
}

TakeDesk::TakeDesk(Bridge& bridge) : bridge_(bridge) {
  last_frame_ = Json{{"type", "take"}, {"recording", false}};
  // Started last, since the thread may look at the desk's state as soon as it runs.
  monitor_ = std::thread([this] { monitor_loop(); });
}

// The monitor is joined before the take is stopped, so no check can run on a desk that is going
// away. The flag is set under the monitor's lock so that its wait cannot miss the wake-up. A take
// still running is then closed, but its failure is dropped and no frame is queued.
TakeDesk::~TakeDesk() {
  {
    std::lock_guard<std::mutex> g(monitor_lock_);
    quit_ = true;
  }
  monitor_cv_.notify_all();
  monitor_.join();
  bridge_.commit([&](const RackLock& lock, Publication&) {
    std::exception_ptr ignored;
    stop(lock, ignored);
  });
}

bool TakeDesk::recording(const RackLock&) const { return bridge_.chain().recorder() != nullptr; }

// A running take counts the frames queued, so its clock does not lag behind the writer; a finished
// one counts the frames written, which is what the file holds. At 48000 Hz, 96000 frames are 2
// seconds. The size is added only once the take has stopped, and is null when the file cannot be
// read.
Json TakeDesk::frame_of(const TakeRecorder& take, bool running, const std::string& name) const {
  const double rate = take.samplerate();
  Json f{{"type", "take"},
         {"recording", running},
         {"name", name},
         {"path", take.path().string()},
         {"url", std::string(TAKES_ROUTE) + name},
         {"seconds", (running ? take.frames_queued() : take.frames_written()) / rate},
         {"frames", take.frames_written()},
         {"dropped_blocks", take.dropped_blocks()}};
  if (!running) {
    std::error_code ec;
    const auto size = fs::file_size(take.path(), ec);
    f["size"] = ec ? Json(nullptr) : Json(static_cast<std::int64_t>(size));
  }
  return f;
}

Json TakeDesk::frame(const RackLock&) const {
  if (const TakeRecorder* take = bridge_.chain().recorder()) return frame_of(*take, true, name_);
  return last_frame_;
}

// The name is checked first, so a bad one throws even while a take runs. The running take is
// looked for before the master switch and the disk, so a repeated start creates no second file.
Json TakeDesk::start(const RackLock&, const std::string& song_name) {
  const std::string name = take_file_name(song_name, std::chrono::system_clock::now());
  if (const TakeRecorder* take = bridge_.chain().recorder()) return frame_of(*take, true, name_);
  if (!bridge_.running()) throw RuntimeError("turn the master switch on before recording a take");
  const fs::path folder = bridge_.recordings_dir();
  fs::create_directories(folder);
  fs::path path = folder / name;
  // Two takes of one song within the same second would share a name; the later one gets "-2", then
  // "-3", before the suffix.
  for (int n = 2; fs::exists(path); ++n)
    path = folder / (fs::path(name).stem().string() + "-" + std::to_string(n) + ".wav");
  // Creating the file now reports a folder that cannot be written at once.
  Wav16Writer::write_empty(path, 2, static_cast<int>(std::nearbyint(bridge_.chain().sr())));
  TakeRecorder& take = bridge_.chain().record_to(path, /*drop_when_full=*/true, 2);
  name_ = path.filename().string();
  // Counts the returned frame as sent, so the first periodic one follows a second later.
  last_sent_ = std::chrono::steady_clock::now();
  last_frame_ = frame_of(take, true, name_);
  return last_frame_;
}

// Detaching comes first, so the chain no longer has a recorder even if stopping throws. The
// exception is kept in `failure` instead of escaping, so the last frame is still built from what
// was written. `failure` stays untouched when nothing went wrong. The recorder is destroyed on
// return.
Json TakeDesk::stop(const RackLock&, std::exception_ptr& failure) {
  std::unique_ptr<TakeRecorder> take = bridge_.chain().detach_recorder();
  if (!take) return last_frame_;
  try {
    take->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  last_frame_ = frame_of(*take, false, name_);
  return last_frame_;
}

void TakeDesk::stream_stopping(const RackLock& lock) { end_take(lock, nullptr); }

void TakeDesk::flush(const RackLock&, Publication& pub) {
  for (Json& f : pending_) pub.broadcast(std::move(f));
  pending_.clear();
}

// Does nothing without a running take, so a stream can stop at any time. A given `cause` wins over
// the writer's own failure, which is looked at only when no cause came in. The frame stays queued
// until a `flush`, at the latest the one in the monitor's next check.
void TakeDesk::end_take(const RackLock& lock, const Json* cause) {
  if (!recording(lock)) return;
  std::exception_ptr failure;
  Json f = stop(lock, failure);
  Json error = cause ? *cause : Json();
  if (!cause && failure) {
    const auto [kind, text] = describe(failure);
    error = Json{{"kind", kind}, {"message", error_message(kind, utf8_replace_invalid(text))}};
  }
  if (!error.is_null()) {
    f["error"] = error;
    // `stop` stored the frame without the error; storing it again lets a later `frame` call show
    // why the take ended.
    last_frame_ = f;
    bridge_.set_last_error(error.value("kind", "") + ": " + error.value("message", ""));
  }
  pending_.push_back(std::move(f));
}

Json TakeDesk::list() const {
  const fs::path folder = bridge_.recordings_dir();
  struct Entry {
    fs::file_time_type when;
    std::string name;
    std::int64_t size;
    double seconds;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // A missing or unreadable folder sets `ec`, so the loop is skipped and the list is empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".wav" || !it->is_regular_file(ec)) continue;
    entries.push_back({it->last_write_time(ec), p.filename().string(),
                       static_cast<std::int64_t>(it->file_size(ec)), wav_seconds(p)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when > b.when : a.name > b.name;
  });
  // Cut after sorting, so the oldest takes are the ones dropped.
  if (entries.size() > MAX_LISTED) entries.resize(MAX_LISTED);
  Json takes = Json::array();
  for (const auto& e : entries)
    takes.push_back(Json{{"name", e.name},
                         {"size", e.size},
                         {"seconds", e.seconds},
                         {"url", std::string(TAKES_ROUTE) + e.name}});
  return Json{{"type", "takes"}, {"folder", folder.string()}, {"takes", takes}};
}

void TakeDesk::check(const RackLock& lock, Publication& pub) {
  if (const TakeRecorder* take = bridge_.chain().recorder()) {
    std::error_code ec;
    if (take->failed()) {
      // The writer met a failure and stopped taking blocks: end the take
      // now, so its file is closed with the sizes of what landed.
      end_take(lock, nullptr);
    } else if (take->blocks_written() > 0 && !fs::exists(take->path(), ec)) {
      // The folder (or the file) was removed: the writes would go on into
      // a file nobody can open again.
      const Json removed{{"kind", "FileNotFoundError"},
                         {"message", "the take file " + repr_str(name_) + " was removed from " +
                                         repr_str(take->path().parent_path().string()) + " while recording"}};
      // The message is built before this call because ending the take destroys the recorder that
      // `take` points to.
      end_take(lock, &removed);
    } else if (std::chrono::steady_clock::now() - last_sent_ >= FRAME_PERIOD) {
      // The monitor looks about every 200 ms, so a frame goes out at the first look after a full
      // second has passed, not exactly on it.
      last_sent_ = std::chrono::steady_clock::now();
      pending_.push_back(frame_of(*take, true, name_));
    }
  }
  // Runs even without a take, so a last frame queued by `stream_stopping` still goes out.
  flush(lock, pub);
}

void TakeDesk::monitor_loop() {
  set_current_thread_name("take-monitor");
  std::unique_lock<std::mutex> g(monitor_lock_);
  while (!quit_) {
    monitor_cv_.wait_for(g, MONITOR_PERIOD, [this] { return quit_; });
    if (quit_) break;
    // Released before the commit, so the destructor can set `quit_` without waiting for the rack
    // lock, and the two locks are not held together here.
    g.unlock();
    // The check and its frames land as one change: what it ended or found
    // goes to every client in the order the changes landed.
    bridge_.commit([&](const RackLock& lock, Publication& pub) { check(lock, pub); });
    g.lock();
  }
}

}  // namespace vk
