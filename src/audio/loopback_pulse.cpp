// The "pulse" loopback backend: monitor sources of a PulseAudio server (or of
// PipeWire's PulseAudio server). A monitor source carries what its sink plays,
// so the monitor of the default sink is what the machine is playing.
//
// Every call connects, does its work and disconnects. The main loop is run by
// the calling thread in slices of at most 50 ms, so every wait has a deadline:
// the server must answer within CONNECT_LIMIT_S, and a capture stops waiting
// for frames at the caller's limit.

#include "audio/loopback_backends.hpp"

#ifdef VK_HAVE_PULSE

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/error.hpp"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double CONNECT_LIMIT_S = 2.0;
constexpr auto SLICE = std::chrono::milliseconds(50);

// The cast is needed because a duration counted in double does not convert to the clock's own
// ticks by itself. The steady clock keeps a deadline in place when the wall clock is changed.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Disconnecting comes before the reference is given up, so the server sees the client leave.
struct ContextCloser {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
// A stream that failed, ended or was never connected has nothing to disconnect, so it just gives
// up its reference.
struct StreamCloser {
  void operator()(pa_stream* s) const {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};

// One connection to the server, on a main loop run by this thread.
class PulseSession {
 public:
  // If the body throws, the members already built are still destroyed, so a failed connection
  // leaves neither loop nor context behind.
  PulseSession() : loop_(pa_mainloop_new(), pa_mainloop_free) {
    if (!loop_) throw RuntimeError("PulseAudio: cannot create a main loop");
    ctx_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "velmora-karaoke loopback"));
    if (!ctx_) throw RuntimeError("PulseAudio: cannot create a client context");
    // With PA_CONTEXT_NOAUTOSPAWN the library starts no server when none is running. The call
    // merely begins connecting; the loop below drives it to the ready state.
    if (pa_context_connect(ctx_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail("connect");
    const auto deadline = after(CONNECT_LIMIT_S);
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_.get());
      if (st == PA_CONTEXT_READY) break;
      // Checked before the next slice, so a refused connection fails at once with the server's
      // error instead of using up the 2 s.
      if (!PA_CONTEXT_IS_GOOD(st)) fail("connect");
      if (!iterate(deadline)) throw RuntimeError("PulseAudio: the sound server did not answer within 2 s");
    }
  }

  pa_context* ctx() const { return ctx_.get(); }

  /// Runs one slice of the main loop; false once `deadline` has passed.
  bool iterate(Clock::time_point deadline) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // With 1.2 s left the slice is 50 ms, with 20 ms left it is 20 ms, so the poll is not asked to
    // wait past the deadline.
    auto slice = std::min<Clock::duration>(deadline - now, SLICE);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
    // The three steps must run in this order. Callbacks such as on_source run inside the dispatch,
    // on this same thread, which is why their results need no lock.
    if (pa_mainloop_prepare(loop_.get(), static_cast<int>(us)) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
        pa_mainloop_dispatch(loop_.get()) < 0)
      throw RuntimeError("PulseAudio: the client main loop failed");
    return true;
  }

  /// Waits for an operation to finish (and releases it).
  void wait(pa_operation* op, const char* what) {
    if (!op) fail(what);
    // Each operation gets its own 2 s on top of those spent connecting, so default_loopback_name,
    // with two operations, can take about 6 s.
    const auto deadline = after(CONNECT_LIMIT_S);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!iterate(deadline)) {
        // The callback writes to a variable in the caller's frame, which the exception is about to
        // unwind. Cancelling first keeps a late answer from reaching it.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        throw RuntimeError(std::string("PulseAudio: ") + what + " took longer than 2 s");
      }
    }
    pa_operation_unref(op);
  }

  [[noreturn]] void fail(const char* what) const {
    throw RuntimeError(std::string("PulseAudio: cannot ") + what + ": " +
                       pa_strerror(pa_context_errno(ctx_.get())));
  }

 private:
  // Members are destroyed in reverse order, so the context goes before the loop it runs on. Keep
  // the loop declared first.
  std::unique_ptr<pa_mainloop, void (*)(pa_mainloop*)> loop_;
  std::unique_ptr<pa_context, ContextCloser> ctx_;
};

struct SourceList {
  std::vector<LoopbackDevice> devices;
  bool failed = false;
};

// Runs once per source with eol 0, then a last time without a source: eol is positive at the end
// of the list and negative on an error. A source that monitors no sink, such as a microphone, is
// skipped. Strings are copied because the info is valid only during the call.
void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* list = static_cast<SourceList*>(user);
  if (eol < 0) list->failed = true;
  if (eol != 0 || info == nullptr || info->monitor_of_sink == PA_INVALID_INDEX) return;
  LoopbackDevice d;
  d.index = static_cast<int>(info->index);
  d.name = info->name ? info->name : "";
  d.channels = info->sample_spec.channels;
  d.samplerate = static_cast<double>(info->sample_spec.rate);
  d.backend = "pulse";
  list->devices.push_back(std::move(d));
}

// Without a default sink the caller's optional stays empty, which default_loopback_name passes on
// as no value.
void on_server(pa_context*, const pa_server_info* info, void* user) {
  if (info && info->default_sink_name)
    *static_cast<std::optional<std::string>*>(user) = info->default_sink_name;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  if (eol == 0 && info && info->monitor_source_name)
    *static_cast<std::optional<std::string>*>(user) = info->monitor_source_name;
}

class PulseBackend final : public LoopbackBackend {
 public:
  std::string name() const override { return "pulse"; }
  bool installed() const override { return true; }

  std::vector<LoopbackDevice> devices() override {
    PulseSession s;
    SourceList list;
    s.wait(pa_context_get_source_info_list(s.ctx(), on_source, &list), "list the sources");
    if (list.failed) s.fail("list the sources");
    return list.devices;
  }

  std::optional<std::string> default_output_name() override {
    PulseSession s;
    return default_sink(s);
  }

  // Asks twice over one connection: first for the default sink's name, then for that sink's
  // monitor source. The result is a source name as devices() lists it, so it can serve as the
  // exact name in choose_default_loopback.
  std::optional<std::string> default_loopback_name() override {
    PulseSession s;
    std::optional<std::string> sink = default_sink(s), monitor;
    if (!sink) return std::nullopt;
    s.wait(pa_context_get_sink_info_by_name(s.ctx(), sink->c_str(), on_sink, &monitor),
           "read the default sink");
    return monitor;
  }

  RecordedFrames record(const LoopbackDevice& device, int samplerate, std::size_t frames,
                        double wait_limit_s) override {
    RecordedFrames out;
    // A device listing 0 channels is recorded as 1. The upper bound also makes the cast to uint8_t
    // below lossless.
    out.channels = std::clamp(device.channels, 1, static_cast<int>(PA_CHANNELS_MAX));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(samplerate),
                        static_cast<uint8_t>(out.channels)};
    // Checked before the session exists, so an impossible rate fails without connecting.
    if (!pa_sample_spec_valid(&spec))
      throw ValueError("PulseAudio cannot record at " + std::to_string(samplerate) + " Hz with " +
                       std::to_string(out.channels) + " channels");
    PulseSession s;
    // Declared after the session, so the stream is closed while its context still exists, also
    // when an exception leaves this method.
    std::unique_ptr<pa_stream, StreamCloser> stream(
        pa_stream_new(s.ctx(), "loopback capture", &spec, nullptr));
    if (!stream) s.fail("create a record stream");
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    // In bytes: 1024 frames of 2 channels at 4 bytes a sample make 8192.
    attr.fragsize = static_cast<uint32_t>(LOOPBACK_FRAMES_PER_READ * pa_frame_size(&spec));
    // PA_STREAM_DONT_MOVE ties the stream to this monitor; otherwise the server could move it to
    // another source, such as a microphone, in mid-capture.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream.get(), device.name.c_str(), &attr, flags) < 0)
      s.fail("record from the monitor source");
    // Starting has its own limit, so the caller's wait_limit_s begins to count when the stream is
    // ready.
    const auto ready_by = after(CONNECT_LIMIT_S);
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(stream.get());
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) s.fail(("record from " + device.name).c_str());
      if (!s.iterate(ready_by)) throw RuntimeError("PulseAudio: the record stream did not start within 2 s");
    }

    const std::size_t wanted = frames * static_cast<std::size_t>(out.channels);
    out.interleaved.reserve(wanted);
    const auto deadline = after(wait_limit_s);
    for (;;) {
      // Draining comes before the deadline check, so fragments that arrived in the last slice are
      // still taken. With 0 frames wanted the loop ends after this first pass.
      drain(s, stream.get(), out.interleaved, wanted);
      if (out.interleaved.size() >= wanted) break;
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get()))) s.fail("keep recording");
      if (!s.iterate(deadline)) break;  // the loopback went quiet: return what arrived
    }
    return out;
  }

 private:
  static std::optional<std::string> default_sink(PulseSession& s) {
    std::optional<std::string> sink;
    s.wait(pa_context_get_server_info(s.ctx(), on_server, &sink), "read the server's defaults");
    return sink;
  }

  // Moves every fragment the stream holds into `into`, up to `wanted` samples.
  static void drain(PulseSession& s, pa_stream* stream, std::vector<float>& into, std::size_t wanted) {
    for (;;) {
      std::size_t readable = pa_stream_readable_size(stream);
      if (readable == static_cast<std::size_t>(-1)) s.fail("read the record stream");
      if (readable == 0) return;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) s.fail("read the record stream");
      if (bytes == 0) return;
      // The inner min keeps the subtraction from wrapping below zero. With 1000 samples wanted and
      // 900 held, a fragment of 1024 bytes has 256 samples, of which 100 are taken; the rest goes
      // with the drop.
      std::size_t count = std::min(bytes / sizeof(float), wanted - std::min(wanted, into.size()));
      if (data) {
        const auto* f = static_cast<const float*>(data);
        into.insert(into.end(), f, f + count);
      } else {
        into.insert(into.end(), count, 0.0f);  // a hole in the stream is silence
      }
      // Without the drop, the next peek would return the same fragment and the loop would not end.
      pa_stream_drop(stream);
    }
  }
};

}  // namespace

LoopbackBackendPtr make_pulse_loopback() { return std::make_shared<PulseBackend>(); }

}  // namespace vk

#else  // no libpulse in this build

namespace vk {
LoopbackBackendPtr make_pulse_loopback() { return make_absent_loopback("pulse"); }
}  // namespace vk

#endif
