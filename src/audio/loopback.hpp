#pragma once
// Loopback capture: a few seconds of whatever the machine is playing, as mono
// 32-bit float, for key and tempo detection of a song that plays outside the
// program. Listing opens nothing; capturing passes the audio fence first.
//
// Backends, in order of preference, depend on the platform:
//   Windows: "portaudio" (PortAudio's WASAPI loopback inputs), "wasapi" (a
//            direct WASAPI library; not built into this program).
//   Linux:   "pulse" (PulseAudio/PipeWire monitor sources through libpulse:
//            the monitor of an output sink is this platform's loopback),
//            "portaudio" (PortAudio input devices that are monitors or
//            loopbacks, or the ALSA devices of the sound server), and
//            "wasapi", which is never installed here.
//
// Threads: blocking calls on the caller's thread. A capture object keeps no
// open resources between calls; separate callers use separate objects.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vk {

/// Longest capture in seconds: a longer request records this much.
inline constexpr double LOOPBACK_MAX_SECONDS = 3.0;
/// How long past the wanted duration a capture waits for frames that have not
/// arrived (a loopback delivers nothing while nothing plays to it).
inline constexpr double LOOPBACK_GRACE_SECONDS = 0.5;
/// Frames per read from a capture stream.
inline constexpr unsigned long LOOPBACK_FRAMES_PER_READ = 1024;

/// The fence's action text for a loopback capture on this platform.
extern const char* const LOOPBACK_FENCE_WHAT;
/// The failure text when a backend lists no loopback device.
extern const char* const NO_LOOPBACK_DEVICE;

/// One loopback device a backend can capture from.
struct LoopbackDevice {
  int index = 0;          ///< the backend's own index of the device
  std::string name;       ///< the backend's name of the device (what a capture opens)
  int channels = 0;       ///< channel count
  double samplerate = 0;  ///< default sample rate in Hz
  std::string backend;    ///< the backend that lists it

  /// {"index", "name", "channels", "samplerate", "backend"}, in this order.
  Json to_json() const;
};

/// Interleaved frames as a backend delivered them.
struct RecordedFrames {
  std::vector<float> interleaved;  ///< frames x channels, at most the frames asked for
  int channels = 1;
};

/// One way of reaching loopback audio. Implementations: the platform's
/// backends, and tables as data in tests.
class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  /// The backend's name ("pulse", "portaudio", ...).
  virtual std::string name() const = 0;
  /// Whether the backend is present in this build. Opens nothing.
  virtual bool installed() const = 0;
  /// The loopback devices. Opens no stream.
  virtual std::vector<LoopbackDevice> devices() = 0;
  /// The name of the system's default output device, if the backend knows it.
  virtual std::optional<std::string> default_output_name() = 0;
  /// The exact name of the loopback of the default output, where the audio
  /// system knows the relation itself (PulseAudio does); no value otherwise.
  virtual std::optional<std::string> default_loopback_name() { return std::nullopt; }
  /// Records `frames` frames from `device` at `samplerate`, waiting at most
  /// `wait_limit_s` seconds in all once the stream runs; returns the frames
  /// that arrived by then (possibly fewer). Closes everything it opened, also
  /// on failure. Only called after the fence has passed.
  virtual RecordedFrames record(const LoopbackDevice& device, int samplerate, std::size_t frames,
                                double wait_limit_s) = 0;
};

using LoopbackBackendPtr = std::shared_ptr<LoopbackBackend>;

/// This platform's backends, in order of preference.
std::vector<LoopbackBackendPtr> platform_loopback_backends();

/// The default-device rule on a device list: the one device whose lower-cased
/// name contains the stem of the default output's name (the part before the
/// first "(", trimmed, lower-cased); with several such devices the first whose
/// name contains "1/2"; else the first device containing "1/2"; else the first
/// device. An `exact_name` equal to a device's name wins before all of that.
/// Throws RuntimeError NO_LOOPBACK_DEVICE on an empty list.
LoopbackDevice choose_default_loopback(const std::vector<LoopbackDevice>& devices,
                                       const std::optional<std::string>& default_output_name,
                                       const std::optional<std::string>& exact_name = std::nullopt);

/// What a capture returns.
struct LoopbackRecording {
  std::vector<float> samples;       ///< mono, floor(rate x duration) samples
  int samplerate = 0;               ///< Hz
  std::size_t frames_received = 0;  ///< frames that arrived; the rest are silence
};

/// Loopback capture with an automatic or a chosen backend.
class LoopbackCapture {
 public:
  /// The platform's backends; `backend` names the one to use (no value:
  /// the first installed). Throws ValueError for a name no backend has.
  explicit LoopbackCapture(std::optional<std::string> backend = std::nullopt);
  /// The given backends, in order of preference (tests, other hosts).
  LoopbackCapture(std::vector<LoopbackBackendPtr> backends,
                  std::optional<std::string> backend = std::nullopt);

  /// Every backend name, in order of preference, to whether it is installed.
  /// Checks presence only and opens nothing.
  Json available() const;
  /// The backend names in order of preference.
  std::vector<std::string> backend_names() const;
  /// The chosen backend's loopback devices (`to_json` gives the records).
  /// Opens no stream. Throws RuntimeError when no backend is installed.
  std::vector<LoopbackDevice> devices() const;
  /// The device a capture uses by default. Throws RuntimeError.
  LoopbackDevice default_device() const;

  /// Records min(seconds, 3) seconds from `device` (default: the default
  /// device) at `samplerate` (default: the device's). Passes the audio fence
  /// first with `permission`: AudioFenceError before any audio call. Waits at
  /// most the duration plus LOOPBACK_GRACE_SECONDS once the stream runs;
  /// frames that have not arrived by then are returned as silence. Blocks.
  LoopbackRecording capture(double seconds = 3.0, const std::optional<LoopbackDevice>& device = std::nullopt,
                            bool permission = false, std::optional<int> samplerate = std::nullopt) const;

 private:
  LoopbackBackend& chosen() const;
  LoopbackBackend& by_name(const std::string& name) const;

  std::vector<LoopbackBackendPtr> backends_;
  std::optional<std::string> backend_;
};

}  // namespace vk
