// The master switch: the one path to an open stream. The stream itself and
// its callback belong to the engine host; the bridge chooses the devices.

#include <exception>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "base/error.hpp"
#include "server/bridge.hpp"
#include "server/song_desk.hpp"
#include "server/take_desk.hpp"

namespace vk {

namespace {

// The settings' sample rate: a positive whole number, else automatic.
std::optional<int> saved_samplerate(const Settings& s) {
  const Json v = s.get("samplerate");
  if (v.is_number() && !v.is_boolean()) {
    const double r = v.get<double>();
    if (r >= 1.0 && r <= 1e7) return static_cast<int>(r);
  }
  return std::nullopt;
}

}  // namespace

bool Bridge::master(const RackLock& lock, Publication& pub, bool on) {
  if (!on) {
    // A take ends before its stream, so its file is closed with its sizes.
    if (takes_) takes_->stream_stopping(lock);
    // The feed runs exactly while the switch is on: it stops before the stream.
    songs_->stream_stopping(lock);
    host_.stop();
    return false;
  }
  if (host_.running()) return true;
  // Refused before the device table is even read.
  fence_check(true, "open the duplex stream");
  OpenOptions o;
  // The saved devices; any failure here means automatic choice for both.
  try {
    const DeviceTable table = device_table(enable_asio_);
    const SavedDevices saved = settings_.resolve_saved(table.rows);
    o.input_device = saved.input;
    o.output_device = saved.output;
  } catch (const std::exception&) {
    o.input_device = o.output_device = std::nullopt;
  }
  o.blocksize = blocksize_.load();
  o.samplerate = saved_samplerate(settings_);
  o.allow_audio = true;
  o.enable_asio = enable_asio_;
  const bool had_track = chain_->source().loaded();  // a re-rate on the way drops it
  host_.start(o);
  try {
    songs_->stream_started(lock, pub, had_track);
  } catch (...) {
    songs_->stream_stopping(lock);
    try {
      host_.stop();
    } catch (...) {
      // the feed's failure is the one reported
    }
    throw;
  }
  last_error_.set("");
  return true;
}

bool Bridge::master(bool on) {
  return commit([&](const RackLock& lock, Publication& pub) { return master(lock, pub, on); });
}

}  // namespace vk
