#include "audio/stream.hpp"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "audio/library_worker.hpp"
#include "audio/memory_lock.hpp"
#include "audio/pa_calls.hpp"
#include "audio/pa_library.hpp"
#include "base/error.hpp"

namespace vk {

struct DuplexStream::Core {
  Core(int frames, AudioCallback cb)
      : blocksize(frames),
        callback(cb),
        in_planar(static_cast<std::size_t>(frames) * 2, 0.0f),
        out_planar(static_cast<std::size_t>(frames) * 2, 0.0f) {}
  const int blocksize;
  const AudioCallback callback;
  std::vector<float> in_planar, out_planar;
  std::atomic<long long> callbacks{0};
  std::atomic<bool> finishing{false};  // set by a stop: the callback ends the stream at its next block
  // Set when the library did not answer a start or a stop in time: the
  // stream may still run, but the user callback is not called again.
  std::atomic<bool> detached{false};
  std::atomic<bool> in_user_callback{false};
};

namespace {

constexpr int kChannels = 2;

std::atomic<void (*)()> g_probe_enter{nullptr};
std::atomic<void (*)()> g_probe_leave{nullptr};

void check(PaError err, const char* what) {
  if (err != paNoError) throw RuntimeError(std::string(what) + ": " + Pa_GetErrorText(err));
}

// Stops `stream` on the library worker: the callback (already finishing)
// ends the stream at its next block, and whatever is left after STOP_WAIT is
// aborted, rather than waiting for a stalled driver to play out its queue.
template <class Core>
PaError stop_on_worker(PaStream* stream, Core& core) {
  if (Pa_IsStreamStopped(stream) == 1) {
    core.finishing.store(false);
    return paStreamIsStopped;
  }
  if (core.callback.fn) {
    const auto until = std::chrono::steady_clock::now() + DuplexStream::STOP_WAIT;
    while (Pa_IsStreamActive(stream) == 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  PaError err = pa_calls().abort_stream(stream);
  core.finishing.store(false);
  return err;
}

}  // namespace

void DuplexStream::set_thread_probe(void (*on_enter)(), void (*on_leave)()) {
  g_probe_enter.store(on_enter);
  g_probe_leave.store(on_leave);
}

DuplexStream::DuplexStream(const StreamConfig& config, AudioCallback callback)
    : config_(config), core_(std::make_shared<Core>(config.blocksize, callback)) {
  if (callback.fn) acquire_memory_lock();  // a live stream: keep every page resident
}

std::unique_ptr<DuplexStream> DuplexStream::open(const StreamConfig& config, AudioCallback callback,
                                                 bool enable_asio) {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  std::unique_ptr<DuplexStream> s(new DuplexStream(config, callback));
  s->library_ = std::make_unique<PaLibrary>(enable_asio);
  const PaDeviceInfo* din = Pa_GetDeviceInfo(config.input_device);
  const PaDeviceInfo* dout = Pa_GetDeviceInfo(config.output_device);
  if (!din || !dout) throw RuntimeError("Invalid device");
  PaStreamParameters in{}, out{};
  in.device = config.input_device;
  in.channelCount = kChannels;
  in.sampleFormat = paFloat32;
  in.suggestedLatency = din->defaultLowInputLatency;
  out.device = config.output_device;
  out.channelCount = kChannels;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = dout->defaultLowOutputLatency;
  struct Opened {
    PaStream* stream = nullptr;
    PaError err = paNoError;
  };
  auto opened = std::make_shared<Opened>();
  PaStreamCallback* trampoline = callback.fn ? &DuplexStream::trampoline : nullptr;
  // A stream that opens after its caller gave up is closed on the worker; it
  // was never started, so no callback reaches the core it was given.
  run_library_call(
      "while opening the audio stream", LibraryCall::kAnswer,
      [opened, in, out, config, trampoline, core = s->core_]() mutable {
        opened->err = open_pa_stream(&opened->stream, in, out, config.settings, config.samplerate,
                                     static_cast<unsigned long>(config.blocksize), trampoline, core.get());
      },
      [opened] {
        if (opened->err == paNoError && opened->stream) pa_calls().close_stream(opened->stream);
      });
  if (opened->err != paNoError) throw RuntimeError(Pa_GetErrorText(opened->err));
  s->stream_ = opened->stream;
  return s;
}

DuplexStream::~DuplexStream() {
  try {
    close();
  } catch (...) {
  }
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  library_.reset();  // after the close: the worker runs them in this order
  if (core_->callback.fn) release_memory_lock();
}

long long DuplexStream::callbacks() const { return core_->callbacks.load(std::memory_order_relaxed); }

void DuplexStream::detach_callback() {
  // Paired with the callback's entry: either it sees `detached` and skips
  // the user callback, or this sees it inside and waits for it to leave
  // (one block's work).
  core_->detached.store(true);
  const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
  while (core_->in_user_callback.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void DuplexStream::start() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (!stream_) throw RuntimeError("the stream is closed");
  core_->detached.store(false);
  auto err = std::make_shared<PaError>(paNoError);
  try {
    run_library_call("while starting the audio stream", LibraryCall::kAnswer,
                     [err, stream = stream_] { *err = pa_calls().start_stream(stream); });
  } catch (...) {
    // A start that comes late must not reach the user callback.
    detach_callback();
    throw;
  }
  check(*err, "could not start the stream");
}

void DuplexStream::stop() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (!stream_) return;
  if (core_->callback.fn) core_->finishing.store(true);
  auto err = std::make_shared<PaError>(paNoError);
  const bool finished =
      run_library_call("while stopping the audio stream", LibraryCall::kTeardown,
                       [err, stream = stream_, core = core_] { *err = stop_on_worker(stream, *core); });
  if (!finished) {
    detach_callback();  // the stop goes on on the worker
    return;
  }
  if (*err != paStreamIsStopped) check(*err, "could not stop the stream");
}

void DuplexStream::close() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (!stream_) return;
  PaStream* stream = stream_;
  stream_ = nullptr;
  if (core_->callback.fn) core_->finishing.store(true);
  auto err = std::make_shared<PaError>(paNoError);
  // One call for both, so a close the driver holds up finishes the whole
  // teardown on the worker, in order.
  const bool finished =
      run_library_call("while closing the audio stream", LibraryCall::kTeardown, [err, stream, core = core_] {
        stop_on_worker(stream, *core);
        *err = pa_calls().close_stream(stream);
      });
  if (!finished) {
    detach_callback();  // the close goes on on the worker
    return;
  }
  check(*err, "could not close the stream");
}

bool DuplexStream::active() const {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  return stream_ && library_idle() && Pa_IsStreamActive(stream_) == 1;
}

std::pair<double, double> DuplexStream::latency() const {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  const PaStreamInfo* info = stream_ && library_idle() ? Pa_GetStreamInfo(stream_) : nullptr;
  if (!info) return {0.0, 0.0};
  return {info->inputLatency, info->outputLatency};
}

double DuplexStream::samplerate() const {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  const PaStreamInfo* info = stream_ && library_idle() ? Pa_GetStreamInfo(stream_) : nullptr;
  return info ? info->sampleRate : static_cast<double>(config_.samplerate);
}

// Audio thread: deinterleave into the planar input block, run the user
// callback on preallocated storage, interleave its output back. A detached
// stream plays silence without calling the user callback.
int DuplexStream::trampoline(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags status,
                             void* user) {
  auto* self = static_cast<Core*>(user);
  void (*enter)() = g_probe_enter.load(std::memory_order_relaxed);
  if (enter) enter();
  prefault_stack_once();  // the first block maps the stack the rack will use
  float* out = static_cast<float*>(output);
  const int n = static_cast<int>(frames);
  self->in_user_callback.store(true);
  if (self->detached.load() || n > self->blocksize) {
    // The block size is fixed when the stream opens; a larger block would
    // overrun the planar storage, so it plays silence instead.
    std::fill(out, out + frames * kChannels, 0.0f);
  } else {
    float* ip = self->in_planar.data();
    float* op = self->out_planar.data();
    const float* in = static_cast<const float*>(input);
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < n; ++i) ip[c * n + i] = in ? in[i * kChannels + c] : 0.0f;
    std::fill(op, op + n * kChannels, 0.0f);
    StreamTime t;
    if (time_info)
      t = {time_info->inputBufferAdcTime, time_info->currentTime, time_info->outputBufferDacTime};
    self->callback.fn(self->callback.user, Block{ip, n, kChannels}, MutBlock{op, n, kChannels}, t, status);
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < n; ++i) out[i * kChannels + c] = op[c * n + i];
  }
  self->in_user_callback.store(false);
  self->callbacks.fetch_add(1, std::memory_order_relaxed);
  void (*leave)() = g_probe_leave.load(std::memory_order_relaxed);
  if (leave) leave();
  const bool ending =
      self->finishing.load(std::memory_order_relaxed) || self->detached.load(std::memory_order_relaxed);
  return ending ? paAbort : paContinue;
}

}  // namespace vk
