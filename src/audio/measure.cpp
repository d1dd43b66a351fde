/*
 * Runs two short tests on real audio streams: one plays a click and looks for it in the recorded
 * input to get the round-trip latency, the other plays silence to show that a stream opens and
 * runs. Both pass the fence and the length cap before they touch a device. Each then hands the
 * stream a callback bound to a state object on its own stack, sleeps while the audio thread works,
 * stops and closes the stream, and reads the totals afterwards. The click search works on plain
 * arrays and needs no device.
 */
#include "audio/measure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/pa_library.hpp"
#include "audio/stream.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"

namespace vk {

namespace {

// The error texts below spell out 3.0 themselves, so they must change along with this value.
constexpr double kMaxSeconds = 3.0;
// Silence recorded ahead of the click, from which find_click takes its noise level.
constexpr double kLeadSeconds = 0.25;
// Least ratio of the correlation's peak to its overall RMS at which the click counts as found.
constexpr double kFoundSnr = 6.0;

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

double rms(const double* x, std::size_t n) {
  if (n == 0) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(n));
}

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The round-trip callback's state: all storage sized before the stream opens.
struct RoundTrip {
  // Borrowed from vectors in measure_roundtrip, which must outlive the stream.
  const float* signal = nullptr;
  float* recording = nullptr;
  long long length = 0;
  long long pos = 0;  // audio thread only until the stream is closed
  std::atomic<long long> xruns{0};

  void block(Block in, MutBlock out, const StreamTime&, StreamStatus status) noexcept {
    if (status) xruns.fetch_add(1, std::memory_order_relaxed);
    // Clearing the whole block first keeps further channels, and frames past the end of the
    // signal, silent.
    std::fill(out.data, out.data + out.size(), 0.0f);
    // With length 1000 and pos 900, a block of 256 frames handles 100. Once the signal is used up,
    // n is 0 and later blocks play silence.
    long long n = std::min<long long>(in.frames, length - pos);
    for (long long i = 0; i < n; ++i) {
      out.at(static_cast<int>(i), 0) = signal[pos + i];
      out.at(static_cast<int>(i), 1) = signal[pos + i];
      // Playback and recording share one index, so the click's shift between the two arrays is the
      // round trip in samples.
      recording[pos + i] = in.at(static_cast<int>(i), 0);
    }
    if (n > 0) pos += n;
  }
};

struct Silence {
  std::atomic<long long> xruns{0}, blocks{0};
  std::atomic<double> peak{0.0};

  void block(Block, MutBlock out, const StreamTime&, StreamStatus status) noexcept {
    if (status) xruns.fetch_add(1, std::memory_order_relaxed);
    float m = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out.data[i] = 0.0f;
      // Read back from the buffer after writing, so the peak describes what this callback put out.
      m = std::max(m, std::fabs(out.data[i]));
    }
    blocks.fetch_add(1, std::memory_order_relaxed);
    // A plain load and store are enough because this callback is the peak's only writer.
    if (m > peak.load(std::memory_order_relaxed)) peak.store(m, std::memory_order_relaxed);
  }
};

}  // namespace

Json RoundTripResult::to_json() const {
  return Json{{"samplerate", samplerate},
              {"blocksize", blocksize},
              {"input", input},
              {"output", output},
              {"input_name", input_name},
              {"output_name", output_name},
              {"reported_latency_ms", reported_latency_ms},
              {"measured_roundtrip_ms", opt(measured_roundtrip_ms)},
              {"measured_samples", opt(measured_samples)},
              {"confidence_snr", confidence_snr},
              {"xruns", xruns},
              {"input_rms", input_rms},
              {"noise_rms", noise_rms},
              {"ok", ok},
              {"hint", hint}};
}

Json ExistenceResult::to_json() const {
  return Json{{"engine", engine}, {"samplerate", samplerate}, {"latency_ms", latency_ms},
              {"xruns", xruns},   {"blocks", blocks},         {"out_peak", out_peak}};
}

// A raised-cosine pulse of 2 ms, 88 samples at 44100 Hz. It starts and ends at zero, so it has no
// hard edges. The minimum of 8 samples keeps the divisor c - 1 above zero at very low rates.
std::vector<float> roundtrip_click(int samplerate, double amplitude) {
  const int c = std::max(8, static_cast<int>(std::floor(0.002 * samplerate)));
  std::vector<float> click(c);
  for (int k = 0; k < c; ++k)
    click[k] = static_cast<float>((0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / (c - 1))) * amplitude);
  return click;
}

// Slides the click along the recording and takes the offset with the strongest correlation. The
// lead must be the position at which the click was placed in the played signal, since the delay is
// counted from there.
ClickSearch find_click(const std::vector<float>& recording, const std::vector<float>& click, int lead) {
  const long long n = static_cast<long long>(recording.size());
  const long long c = static_cast<long long>(click.size());
  std::vector<double> x(recording.begin(), recording.end());
  std::vector<double> k(click.begin(), click.end());
  ClickSearch out;
  out.input_rms = rms(x.data(), x.size());
  // Measures the part before the click, stopping one click length short of it: a lead of 11025 and
  // a click of 88 give 10937 samples.
  out.noise_rms = lead > c ? rms(x.data(), std::min<long long>(lead - c, n)) : 0.0;
  std::vector<double> r;
  // One entry per offset at which the click fits entirely: 10 samples and a click of 8 give 3. A
  // recording shorter than the click leaves the list empty, and no delay is reported.
  if (n >= c && c > 0) r.resize(static_cast<std::size_t>(n - c + 1));
  for (std::size_t i = 0; i < r.size(); ++i) {
    double s = 0.0;
    for (long long m = 0; m < c; ++m) s += x[i + m] * k[m];
    r[i] = s;
  }
  std::size_t p = 0;
  double peak = 0.0;
  // The absolute value also finds a click whose polarity was inverted on the way. Of equal peaks
  // the earliest wins.
  for (std::size_t i = 0; i < r.size(); ++i)
    if (std::fabs(r[i]) > peak) {
      peak = std::fabs(r[i]);
      p = i;
    }
  double rr = rms(r.data(), r.size());
  // An all-zero recording has zero RMS; the tiny divisor then gives a ratio of 0 instead of NaN.
  if (rr == 0.0) rr = 1e-12;
  out.confidence_snr = peak / rr;
  long long delay = static_cast<long long>(p) - lead;
  // A peak at or before the lead cannot be the played click coming back, so it is rejected however
  // strong it is.
  if (!r.empty() && out.confidence_snr >= kFoundSnr && delay > 0) out.delay_samples = static_cast<int>(delay);
  return out;
}

RoundTripResult measure_roundtrip(const RoundTripOptions& o) {
  fence_check(o.allow_audio, "measure the round-trip latency (it emits a click)");
  if (o.seconds > kMaxSeconds)
    throw ValueError("round-trip measurement is capped at 3.0 s, got " + repr_float(o.seconds));
  // The devices are read and opened under one initialisation of the library,
  // so the indices resolved are the indices opened.
  std::unique_lock<std::recursive_mutex> pa_lock(pa_mutex());
  auto lib = std::make_unique<PaLibrary>(o.enable_asio);
  DeviceTable table = fresh_device_table(o.enable_asio);
  ResolvedDevices dev = resolve_devices_in(table, o.input_device, o.output_device);
  int rate = 48000;
  if (o.samplerate) {
    // A requested rate wins, then the output device's default, then 48000.
    rate = *o.samplerate;
  } else if (const DeviceRow* r = table.find(dev.output); r && r->default_samplerate > 0) {
    rate = static_cast<int>(r->default_samplerate);
  }
  std::vector<float> click = roundtrip_click(rate, o.amplitude);
  // A negative duration becomes an empty recording rather than a huge vector size.
  const long long n = std::max<long long>(0, static_cast<long long>(std::floor(o.seconds * rate)));
  const int lead = static_cast<int>(std::floor(kLeadSeconds * rate));
  std::vector<float> signal(static_cast<std::size_t>(n), 0.0f), recording(static_cast<std::size_t>(n), 0.0f);
  // A recording that ends before the lead plus the click holds a cut click or none.
  for (std::size_t i = 0; i < click.size() && lead + static_cast<long long>(i) < n; ++i)
    signal[lead + i] = click[i];

  // Declared after the buffers and before the stream, so on unwinding the stream goes first and
  // the memory it uses last.
  RoundTrip state;
  state.signal = signal.data();
  state.recording = recording.data();
  state.length = n;
  auto stream = DuplexStream::open({dev.input, dev.output, rate, o.blocksize, HostSettings::none()},
                                   AudioCallback::bind<&RoundTrip::block>(&state), o.enable_asio);
  lib.reset();  // the open stream holds the library from here on
  // Released before the sleep, so other users of the library are not held up for the whole
  // measurement.
  pa_lock.unlock();
  stream->start();
  auto [lin, lout] = stream->latency();
  sleep_seconds(o.seconds);
  stream->stop();
  // The recording and pos are plain memory written by the audio thread, so the stream must be
  // closed before find_click reads them.
  stream->close();

  ClickSearch found = find_click(recording, click, lead);
  RoundTripResult res;
  res.samplerate = rate;
  res.blocksize = o.blocksize;
  res.input = dev.input;
  res.output = dev.output;
  res.input_name = dev.note["input_name"];
  res.output_name = dev.note["output_name"];
  res.reported_latency_ms = (lin + lout) * 1000.0;
  res.confidence_snr = found.confidence_snr;
  res.xruns = state.xruns.load();
  res.input_rms = found.input_rms;
  res.noise_rms = found.noise_rms;
  res.ok = found.delay_samples.has_value();
  if (res.ok) {
    res.measured_samples = *found.delay_samples;
    // A delay of 480 samples at 48000 Hz gives 10 ms.
    res.measured_roundtrip_ms = 1000.0 * *found.delay_samples / rate;
  } else {
    res.hint = ROUNDTRIP_HINT;
  }
  return res;
}

ExistenceResult existence_check(const ExistenceOptions& o,
                                const std::function<void(const std::string&)>& print) {
  fence_check(o.allow_audio, "open the zero-gain existence-check stream");
  if (o.seconds > kMaxSeconds)
    throw ValueError("existence check is capped at 3.0 s, got " + repr_float(o.seconds));
  // Without a print function the lines go to standard output, flushed one by one so the first
  // shows while the stream is still running.
  auto say = [&](const std::string& line) {
    if (print) {
      print(line);
    } else {
      std::cout << line << std::endl;
    }
  };
  Silence state;
  OpenOptions open;
  open.blocksize = o.blocksize;
  open.force = o.force;
  open.allow_audio = o.allow_audio;
  open.enable_asio = o.enable_asio;
  // The state is declared before the opened stream and so outlives it, also when a later step
  // throws.
  OpenedStream s = open_stream(AudioCallback::bind<&Silence::block>(&state), open);
  s.stream->start();
  auto [lin, lout] = s.stream->latency();
  ExistenceResult res;
  res.engine = s.label;
  res.samplerate = s.samplerate;
  res.latency_ms = (lin + lout) * 1000.0;
  say(fmt::format("engine={} samplerate={} blocksize={} latency in+out ~{:.1f} ms", s.label, s.samplerate,
                  o.blocksize, res.latency_ms));
  sleep_seconds(o.seconds);
  s.stream->stop();
  s.stream->close();
  // Read after closing, so the counts are final and agree with the closing line.
  res.xruns = state.xruns.load();
  res.blocks = state.blocks.load();
  res.out_peak = state.peak.load();
  say(fmt::format("closed after {:.1f}s: blocks={} xruns={} out_peak={:.6f}", o.seconds, res.blocks,
                  res.xruns, res.out_peak));
  return res;
}

}  // namespace vk
