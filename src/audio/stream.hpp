#pragma once
// A duplex stream of 2 inputs and 2 outputs, 32-bit float, with PortAudio's
// low suggested latency and a fixed block size. The audio thread hands the
// user callback planar blocks (channel c at data + c * frames) taken from
// storage sized when the stream was opened, so the callback path allocates
// nothing, locks nothing and does no I/O.
//
// Threads: open/start/stop/close on control threads (they take the PortAudio
// lock); the callback runs on the audio library's thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "audio/host_settings.hpp"
#include "base/block.hpp"

namespace vk {

/// Stream time information of one block, in seconds on the stream's clock.
struct StreamTime {
  double input_adc = 0.0;
  double current = 0.0;
  double output_dac = 0.0;
};

/// PortAudio's status flags of one block: non-zero on an input overflow or
/// underflow or an output underflow or overflow.
using StreamStatus = unsigned long;

/// The per-block user callback: `input` is frames x 2 (read only), `output`
/// frames x 2 zeroed before the call, to be filled. Runs on the audio thread:
/// it must not allocate, lock, wait or do I/O.
using StreamCallbackFn = void (*)(void* user, Block input, MutBlock output, const StreamTime& time,
                                  StreamStatus status) noexcept;

/// A callback as a plain function pointer and its context.
struct AudioCallback {
  StreamCallbackFn fn = nullptr;
  void* user = nullptr;

  /// Binds a member function `void T::m(Block, MutBlock, const StreamTime&,
  /// StreamStatus) noexcept` of `obj`: AudioCallback::bind<&EngineHost::audio_block>(this).
  template <auto Method, class T>
  static AudioCallback bind(T* obj) {
    return {[](void* u, Block in, MutBlock out, const StreamTime& t, StreamStatus s) noexcept {
              (static_cast<T*>(u)->*Method)(in, out, t, s);
            },
            obj};
  }
};

/// Where and how a stream opens.
struct StreamConfig {
  int input_device = 0;
  int output_device = 0;
  int samplerate = 48000;
  int blocksize = 128;
  HostSettings settings;
};

class PaLibrary;

/// An open duplex stream. Destroying it stops and closes it.
class DuplexStream {
 public:
  /// Opens (does not start) the stream. An empty callback opens a stream with
  /// no callback, as engine probing does. Throws RuntimeError with the
  /// library's message when the stream cannot be opened.
  static std::unique_ptr<DuplexStream> open(const StreamConfig& config, AudioCallback callback,
                                            bool enable_asio);
  ~DuplexStream();
  DuplexStream(const DuplexStream&) = delete;
  DuplexStream& operator=(const DuplexStream&) = delete;

  /// How long `stop` lets the callback end the stream before it aborts it.
  static constexpr std::chrono::milliseconds STOP_WAIT{200};

  /// Starts the stream. Throws RuntimeError on the library's failure or when
  /// it does not answer within the answer wait (library_worker.hpp).
  void start();
  /// Stops without playing out what is queued. Returns within about
  /// STOP_WAIT plus the teardown wait even when the driver stalls; a stop the
  /// driver has not finished by then goes on on the library worker, and the
  /// user callback is not called again.
  void stop();
  /// Stops (as `stop`) and closes the stream, within the same bound (the
  /// close then finishes on the worker); later calls do nothing.
  void close();
  /// Whether the stream runs (false while the library is busy elsewhere).
  bool active() const;
  /// (input latency, output latency) in seconds, as the library reports them.
  std::pair<double, double> latency() const;
  /// The rate the stream runs at, as the library reports it.
  double samplerate() const;
  const StreamConfig& config() const { return config_; }
  /// Blocks the callback has run so far.
  long long callbacks() const;

  /// Audio-thread instrumentation: functions called on entry to and exit from
  /// every block (tests count allocations and locks in between). nullptr
  /// disables them.
  static void set_thread_probe(void (*on_enter)(), void (*on_leave)());

 private:
  struct Core;
  DuplexStream(const StreamConfig& config, AudioCallback callback);
  static int trampoline(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags status, void* core);
  void detach_callback();

  StreamConfig config_;
  // What the audio thread touches; shared with the stop and close handed to
  // the library worker, so it outlives this object while the driver holds on.
  std::shared_ptr<Core> core_;
  std::unique_ptr<PaLibrary> library_;
  PaStream* stream_ = nullptr;
};

}  // namespace vk
