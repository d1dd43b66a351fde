// The "portaudio" loopback backend: PortAudio input devices that carry what
// the machine plays.
//   Windows: the "[Loopback]" inputs of a PortAudio build with WASAPI loopback
//            support (VK_HAVE_PA_WASAPI_LOOPBACK); without it the backend is
//            not installed.
//   Linux:   inputs named as monitors or loopbacks (snd-aloop's "Loopback"
//            card, monitor devices), and ALSA's "pulse" and "pipewire"
//            devices, which record the sound server's default source (the
//            monitor of a sink when that is the server's default source).
//
// Listing uses the device enumeration of the audio layer (opens no stream).
// A capture runs a callback stream that copies into storage sized up front;
// the calling thread waits for the frames with a deadline, so a loopback that
// delivers nothing cannot hold it.

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "audio/devices.hpp"
#include "audio/library_worker.hpp"
#include "audio/loopback_backends.hpp"
#include "audio/pa_calls.hpp"
#include "audio/pa_library.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace vk {

namespace {

bool is_loopback_input(const DeviceRow& r) {
  if (r.max_input_channels < 1) return false;
#ifdef _WIN32
  return r.hostapi == WASAPI_HOSTAPI && r.name.find("[Loopback]") != std::string::npos;
#else
  const std::string n = lower(r.name);
  return n.find("monitor") != std::string::npos || n.find("loopback") != std::string::npos || n == "pulse" ||
         n == "pipewire";
#endif
}

// Shared between the calling thread and PortAudio's callback thread: storage
// is sized before the stream starts and only `filled` moves afterwards.
struct CaptureState {
  std::vector<float> interleaved;
  std::size_t frames_wanted = 0;
  int channels = 1;
  std::atomic<std::size_t> filled{0};  // frames written
};

int on_input(const void* input, void*, unsigned long count, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  auto* st = static_cast<CaptureState*>(user);
  std::size_t done = st->filled.load(std::memory_order_relaxed);
  std::size_t take = std::min<std::size_t>(count, st->frames_wanted - done);
  if (input != nullptr && take > 0) {
    const auto* in = static_cast<const float*>(input);
    std::copy(in, in + take * st->channels, st->interleaved.data() + done * st->channels);
  }
  // A missing input buffer (an overflow) counts as silence, already in place.
  st->filled.store(done + take, std::memory_order_release);
  return done + take >= st->frames_wanted ? paComplete : paContinue;
}

[[noreturn]] void pa_fail(const char* what, PaError err) {
  throw RuntimeError(std::string("PortAudio: cannot ") + what + ": " + Pa_GetErrorText(err));
}

class PortAudioBackend final : public LoopbackBackend {
 public:
  std::string name() const override { return "portaudio"; }

  bool installed() const override {
#if defined(_WIN32) && !defined(VK_HAVE_PA_WASAPI_LOOPBACK)
    return false;  // this PortAudio lists no WASAPI loopback inputs
#else
    return true;
#endif
  }

  std::vector<LoopbackDevice> devices() override {
    std::vector<LoopbackDevice> out;
    for (const auto& r : enumerate_devices(PaLibrary::asio_enabled()).rows)
      if (is_loopback_input(r))
        out.push_back({r.index, r.name, r.max_input_channels, r.default_samplerate, "portaudio"});
    return out;
  }

  std::optional<std::string> default_output_name() override {
    DeviceTable t = enumerate_devices(PaLibrary::asio_enabled());
    if (!t.default_output) return std::nullopt;
    const DeviceRow* r = t.find(*t.default_output);
    return r ? std::optional<std::string>(r->name) : std::nullopt;
  }

  RecordedFrames record(const LoopbackDevice& device, int samplerate, std::size_t frames,
                        double wait_limit_s) override {
    // Shared with the stream's teardown: a close the driver holds up finishes
    // on the library worker, and the callback may write until it does.
    auto st = std::make_shared<CaptureState>();
    st->channels = std::max(1, device.channels);
    st->frames_wanted = frames;
    st->interleaved.assign(frames * st->channels, 0.0f);
    if (frames > 0) run_stream(device, samplerate, st, wait_limit_s);
    RecordedFrames out;
    out.channels = st->channels;
    const std::size_t filled = st->filled.load(std::memory_order_acquire) * st->channels;
    out.interleaved.assign(st->interleaved.begin(),
                           st->interleaved.begin() + static_cast<std::ptrdiff_t>(filled));
    return out;
  }

 private:
  // Aborts and closes `stream` on the library worker, bounded.
  static void close_stream(PaStream* stream, const std::shared_ptr<CaptureState>& st) {
    run_library_call("while closing the loopback input", LibraryCall::kTeardown, [stream, st] {
      pa_calls().abort_stream(stream);  // no callback runs after this returns
      pa_calls().close_stream(stream);
    });
  }

  static void run_stream(const LoopbackDevice& device, int samplerate,
                         const std::shared_ptr<CaptureState>& st, double wait_limit_s) {
    std::unique_lock<std::recursive_mutex> lock(pa_mutex());
    PaLibrary lib(PaLibrary::asio_enabled());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device.index);
    if (info == nullptr)
      throw RuntimeError("PortAudio: no device with index " + std::to_string(device.index));
    PaStreamParameters in{};
    in.device = device.index;
    in.channelCount = st->channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultLowInputLatency;
    auto opened = std::make_shared<std::pair<PaStream*, PaError>>(nullptr, paNoError);
    run_library_call(
        "while opening the loopback input", LibraryCall::kAnswer,
        [opened, in, st, samplerate] {
          opened->second = pa_calls().open_stream(&opened->first, &in, nullptr, samplerate,
                                                  LOOPBACK_FRAMES_PER_READ, paClipOff, on_input, st.get());
        },
        [opened] {
          if (opened->second == paNoError && opened->first) pa_calls().close_stream(opened->first);
        });
    if (opened->second != paNoError) pa_fail("open the loopback input", opened->second);
    PaStream* stream = opened->first;
    auto started = std::make_shared<PaError>(paNoError);
    try {
      run_library_call("while starting the loopback input", LibraryCall::kAnswer,
                       [started, stream] { *started = pa_calls().start_stream(stream); });
    } catch (...) {
      close_stream(stream, st);
      throw;
    }
    if (*started != paNoError) {
      close_stream(stream, st);
      pa_fail("start the loopback input", *started);
    }
    // Wait without the library lock: other control calls may run meanwhile.
    lock.unlock();
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_limit_s));
    while (st->filled.load(std::memory_order_acquire) < st->frames_wanted &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
    close_stream(stream, st);
  }
};

}  // namespace

LoopbackBackendPtr make_portaudio_loopback() { return std::make_shared<PortAudioBackend>(); }

}  // namespace vk
