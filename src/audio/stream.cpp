#include "audio/stream.hpp"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "audio/memory_lock.hpp"
#include "audio/pa_library.hpp"
#include "base/error.hpp"

namespace vk {

namespace {

constexpr int kChannels = 2;

std::atomic<void (*)()> g_probe_enter{nullptr};
std::atomic<void (*)()> g_probe_leave{nullptr};

void check(PaError err, const char* what) {
  if (err != paNoError) throw RuntimeError(std::string(what) + ": " + Pa_GetErrorText(err));
}

}  // namespace

void DuplexStream::set_thread_probe(void (*on_enter)(), void (*on_leave)()) {
  g_probe_enter.store(on_enter);
  g_probe_leave.store(on_leave);
}

DuplexStream::DuplexStream(const StreamConfig& config, AudioCallback callback)
    : config_(config),
      callback_(callback),
      in_planar_(static_cast<std::size_t>(config.blocksize) * kChannels, 0.0f),
      out_planar_(static_cast<std::size_t>(config.blocksize) * kChannels, 0.0f) {
  if (callback_.fn) acquire_memory_lock();  // a live stream: keep every page resident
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
  PaStream* stream = nullptr;
  PaError err = open_pa_stream(&stream, in, out, config.settings, config.samplerate,
                               static_cast<unsigned long>(config.blocksize),
                               callback.fn ? &DuplexStream::trampoline : nullptr, s.get());
  if (err != paNoError) throw RuntimeError(Pa_GetErrorText(err));
  s->stream_ = stream;
  return s;
}

DuplexStream::~DuplexStream() {
  try {
    close();
  } catch (...) {
  }
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  library_.reset();
  if (callback_.fn) release_memory_lock();
}

void DuplexStream::start() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (!stream_) throw RuntimeError("the stream is closed");
  check(Pa_StartStream(stream_), "could not start the stream");
}

void DuplexStream::stop() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (!stream_ || Pa_IsStreamStopped(stream_) == 1) return;
  // Playing out what is queued is not worth a wait on a stalled driver: the
  // callback ends the stream at its next block, and whatever is left after a
  // short wait is aborted.
  if (callback_.fn) {
    finishing_.store(true, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
    while (Pa_IsStreamActive(stream_) == 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  PaError err = Pa_AbortStream(stream_);
  finishing_.store(false, std::memory_order_relaxed);
  if (err != paStreamIsStopped) check(err, "could not stop the stream");
}

void DuplexStream::close() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (!stream_) return;
  stop();  // bounded, where closing an active stream would wait on the driver
  PaStream* s = stream_;
  stream_ = nullptr;
  check(Pa_CloseStream(s), "could not close the stream");
}

bool DuplexStream::active() const {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  return stream_ && Pa_IsStreamActive(stream_) == 1;
}

std::pair<double, double> DuplexStream::latency() const {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  const PaStreamInfo* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
  if (!info) return {0.0, 0.0};
  return {info->inputLatency, info->outputLatency};
}

double DuplexStream::samplerate() const {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  const PaStreamInfo* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
  return info ? info->sampleRate : static_cast<double>(config_.samplerate);
}

// Audio thread: deinterleave into the planar input block, run the user
// callback on preallocated storage, interleave its output back.
int DuplexStream::trampoline(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags status,
                             void* user) {
  auto* self = static_cast<DuplexStream*>(user);
  void (*enter)() = g_probe_enter.load(std::memory_order_relaxed);
  if (enter) enter();
  prefault_stack_once();  // the first block maps the stack the rack will use
  float* out = static_cast<float*>(output);
  const int n = static_cast<int>(frames);
  if (n > self->config_.blocksize) {
    // The block size is fixed when the stream opens; a larger block would
    // overrun the planar storage, so it plays silence instead.
    std::fill(out, out + frames * kChannels, 0.0f);
  } else {
    float* ip = self->in_planar_.data();
    float* op = self->out_planar_.data();
    const float* in = static_cast<const float*>(input);
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < n; ++i) ip[c * n + i] = in ? in[i * kChannels + c] : 0.0f;
    std::fill(op, op + n * kChannels, 0.0f);
    StreamTime t;
    if (time_info)
      t = {time_info->inputBufferAdcTime, time_info->currentTime, time_info->outputBufferDacTime};
    self->callback_.fn(self->callback_.user, Block{ip, n, kChannels}, MutBlock{op, n, kChannels}, t, status);
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < n; ++i) out[i * kChannels + c] = op[c * n + i];
  }
  self->callbacks_.fetch_add(1, std::memory_order_relaxed);
  void (*leave)() = g_probe_leave.load(std::memory_order_relaxed);
  if (leave) leave();
  return self->finishing_.load(std::memory_order_relaxed) ? paAbort : paContinue;
}

}  // namespace vk
