#include "audio/engines.hpp"

#include <fmt/format.h>
#include <portaudio.h>

#include <memory>

#include "audio/fence.hpp"
#include "audio/library_worker.hpp"
#include "audio/pa_calls.hpp"
#include "audio/pa_library.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"

namespace vk {

namespace {

const DeviceRow* row_of(const std::vector<DeviceRow>& devices, int index) {
  for (const auto& r : devices)
    if (r.index == index) return &r;
  return nullptr;
}

// The ASIO device for both directions: the resolved one when mic and speaker
// are the same ASIO device, else the first preferred ASIO interface with 2 in
// and 2 out.
const DeviceRow* asio_device(const std::vector<DeviceRow>& devices, int mic, int speaker) {
  if (mic == speaker) {
    const DeviceRow* r = row_of(devices, mic);
    if (r && r->hostapi == ASIO_HOSTAPI) return r;
  }
  for (const auto& r : devices)
    if (r.hostapi == ASIO_HOSTAPI && r.max_input_channels >= 2 && r.max_output_channels >= 2 &&
        is_preferred_name(r.name))
      return &r;
  return nullptr;
}

std::string tried_list(const std::vector<std::pair<std::string, std::string>>& tried) {
  std::string s = "[";
  for (std::size_t i = 0; i < tried.size(); ++i)
    s += (i ? ", (" : "(") + repr_str(tried[i].first) + ", " + repr_str(tried[i].second) + ")";
  return s + "]";
}

// The failure when no engine opened: what was tried and which devices were
// resolved, and why.
RuntimeError no_engine_opened(const std::vector<std::pair<std::string, std::string>>& tried,
                              const ResolvedDevices& r) {
  const Json& note = r.note;
  auto text = [&](const char* key) { return note.contains(key) ? note[key].get<std::string>() : "?"; };
  return RuntimeError("could not open any audio engine. Tried: " + tried_list(tried) +
                      ". Resolved input=" + std::to_string(r.input) + " (" + repr_str(text("input_name")) +
                      ") via " + text("input") + ", output=" + std::to_string(r.output) + " (" +
                      repr_str(text("output_name")) + ") via " + text("output") + ".");
}

}  // namespace

std::vector<EngineCandidate> engine_candidates(const std::vector<DeviceRow>& devices, int mic, int speaker,
                                               const ProbeOptions& o, bool wasapi_settings) {
  std::vector<EngineCandidate> out;
  if (o.force != "asio") {
    const DeviceRow* in = row_of(devices, mic);
    std::string label = in ? in->hostapi : "?";
    if (o.exclusive && label == WASAPI_HOSTAPI && wasapi_settings) {
      out.push_back({"WASAPI excl", mic, speaker, HostSettings::wasapi_exclusive()});
    } else {
      out.push_back({label, mic, speaker, HostSettings::none()});
    }
    if (!o.exclusive && label != WASAPI_HOSTAPI) {
      if (auto pair = wasapi_shared_pair(devices, mic, speaker))
        out.push_back({"WASAPI", pair->first, pair->second, HostSettings::none()});
    }
  }
  const DeviceRow* asio = asio_device(devices, mic, speaker);
  if (asio && o.force != "wasapi" && o.enable_asio)
    out.push_back({"ASIO", asio->index, asio->index, HostSettings::asio()});
  return out;
}

std::optional<EngineChoice> probe_candidates(const std::vector<EngineCandidate>& candidates, int samplerate,
                                             int block, bool enable_asio, ProbeOpener opener,
                                             std::vector<std::pair<std::string, std::string>>& tried) {
  std::optional<EngineChoice> best;
  for (const auto& c : candidates) {
    double latency_ms = 0.0;
    try {
      latency_ms = opener(c, samplerate, block, enable_asio) * 1000.0;
    } catch (const LibrarySilentError&) {
      // The library is still inside this candidate's call: every later
      // candidate would only wait for it again.
      throw;
    } catch (const std::exception& e) {
      tried.emplace_back(c.label, std::string("failed: ") + e.what());
      continue;
    }
    tried.emplace_back(c.label, fmt::format("{:.1f} ms", latency_ms));
    if (!best || latency_ms < best->latency_ms) {
      best = EngineChoice{};
      best->label = c.label;
      best->input = c.input;
      best->output = c.output;
      best->settings = c.settings;
      best->latency_ms = latency_ms;
    }
  }
  return best;
}

double probe_with_library(const EngineCandidate& c, int samplerate, int block, bool enable_asio) {
  StreamConfig cfg{c.input, c.output, samplerate, block, c.settings};
  auto stream = DuplexStream::open(cfg, AudioCallback{}, enable_asio);
  stream->start();
  auto [lin, lout] = stream->latency();
  stream->stop();
  stream->close();
  return lin + lout;
}

namespace {

// Engine probing on one enumeration `fresh`, read under the caller's hold on
// the library.
EngineChoice find_devices_in(const ProbeOptions& o, const DeviceTable& fresh) {
  ResolvedDevices r = resolve_devices_in(fresh, o.input_device, o.output_device, std::nullopt);
  auto candidates = engine_candidates(fresh.rows, r.input, r.output, o, wasapi_settings_available());
  const std::string in_name = r.note["input_name"], out_name = r.note["output_name"];
  if (candidates.empty())
    throw RuntimeError("no usable audio engine. Resolved input=" + std::to_string(r.input) + " (" +
                       repr_str(in_name) + "), output=" + std::to_string(r.output) + " (" +
                       repr_str(out_name) + "). Use list_devices() to inspect.");
  std::vector<std::pair<std::string, std::string>> tried;
  auto best = probe_candidates(candidates, o.samplerate, o.block, o.enable_asio, &probe_with_library, tried);
  if (best) {
    const DeviceRow* in = row_of(fresh.rows, best->input);
    const DeviceRow* out = row_of(fresh.rows, best->output);
    best->output_default_samplerate = out ? out->default_samplerate : 0.0;
    best->input_name = in ? in->name : "";
    best->input_hostapi = in ? in->hostapi : "";
    best->output_name = out ? out->name : "";
    best->output_hostapi = out ? out->hostapi : "";
    best->resolved = r;
  }
  if (!best) throw no_engine_opened(tried, r);
  return *best;
}

}  // namespace

EngineChoice find_devices(const ProbeOptions& o) {
  fence_check(o.allow_audio, "probe audio engines (probing opens a stream)");
  // One fresh enumeration serves both the resolution and the candidates (and
  // becomes the cached table unless it found nothing), so an automatic choice
  // and its label always come from the same view of the devices, even when
  // the set changed since the table was last read. The candidates are probed
  // in the initialisation that enumerated them, so their numbers are the
  // numbers opened.
  PaLibrary hold(o.enable_asio);
  return find_devices_in(o, fresh_device_table(o.enable_asio));
}

EngineChoice probe_engines(const ProbeOptions& options) { return find_devices(options); }

int probe_samplerate(const std::optional<int>& given, const DeviceTable& table) {
  if (given) return *given;
  const DeviceRow* def = table.default_output ? table.find(*table.default_output) : nullptr;
  return def && def->default_samplerate > 0 ? static_cast<int>(def->default_samplerate) : 44100;
}

int stream_samplerate(const std::optional<int>& given, const EngineChoice& choice, int probe_rate) {
  if (given) return *given;
  return choice.output_default_samplerate > 0 ? static_cast<int>(choice.output_default_samplerate)
                                              : probe_rate;
}

OpenedStream open_stream(AudioCallback callback, const OpenOptions& o) {
  fence_check(o.allow_audio, "open the duplex stream");
  // The probe rate, the candidates and their probes come from one fresh
  // enumeration, in the initialisation that made it.
  ProbeOptions p;
  p.force = o.force;
  p.exclusive = o.exclusive;
  p.block = o.blocksize;
  p.allow_audio = o.allow_audio;
  p.enable_asio = o.enable_asio;
  p.input_device = o.input_device;
  p.output_device = o.output_device;
  EngineChoice choice;
  int probe_rate = 0;
  {
    PaLibrary hold(o.enable_asio);
    const DeviceTable fresh = fresh_device_table(o.enable_asio);
    probe_rate = probe_samplerate(o.samplerate, fresh);
    p.samplerate = probe_rate;
    choice = find_devices_in(p, fresh);
  }
  const int rate = stream_samplerate(o.samplerate, choice, probe_rate);
  OpenedStream out;
  out.stream = open_choice(choice, rate, o.blocksize, callback, o.enable_asio);
  out.label = choice.label;
  out.samplerate = rate;
  out.probe_latency_ms = choice.latency_ms;
  return out;
}

std::unique_ptr<DuplexStream> open_choice(const EngineChoice& choice, int samplerate, int blocksize,
                                          AudioCallback callback, bool enable_asio) {
  // The live stream keeps an initialisation of its own (PortAudio numbers its
  // JACK ports per initialisation, so the stream's stay in_0/in_1 whatever
  // was probed before it). That initialisation may number the devices
  // differently from the one that probed them, so the chosen devices are
  // found again in it by name and host API.
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  try {
    PaLibrary hold(enable_asio);
    const DeviceTable here = library_device_table(enable_asio);
    const DeviceRow& in = find_same_device(here, choice.input, choice.input_name, choice.input_hostapi, true);
    const DeviceRow& out =
        find_same_device(here, choice.output, choice.output_name, choice.output_hostapi, false);
    return DuplexStream::open({in.index, out.index, samplerate, blocksize, choice.settings}, callback,
                              enable_asio);
  } catch (const LibrarySilentError&) {
    throw;  // says what happened better than a list of one engine
  } catch (const std::exception& e) {
    throw no_engine_opened({{choice.label, std::string("failed: ") + e.what()}}, choice.resolved);
  }
}

std::vector<std::pair<int, bool>> supported_samplerates(std::optional<int> input_device,
                                                        std::optional<int> output_device, bool enable_asio,
                                                        bool allow_audio, const std::vector<int>& rates) {
  fence_check(allow_audio, "query supported sample rates");
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  PaLibrary lib(enable_asio);
  ResolvedDevices r = resolve_devices(input_device, output_device, enable_asio);
  // The device information is read here (the hold left the library idle);
  // the checks themselves may open the devices, so they run on the worker.
  const PaDeviceInfo* din = Pa_GetDeviceInfo(r.input);
  const PaDeviceInfo* dout = Pa_GetDeviceInfo(r.output);
  const PaStreamParameters in{r.input, 2, paFloat32, din ? din->defaultLowInputLatency : 0.0, nullptr};
  const PaStreamParameters out{r.output, 2, paFloat32, dout ? dout->defaultLowOutputLatency : 0.0, nullptr};
  auto result = std::make_shared<std::vector<std::pair<int, bool>>>();
  run_library_call("while checking the sample rates", LibraryCall::kAnswer, [result, in, out, rates] {
    for (int rate : rates) {
      const bool ok = pa_calls().is_format_supported(&in, nullptr, rate) == paFormatIsSupported &&
                      pa_calls().is_format_supported(nullptr, &out, rate) == paFormatIsSupported;
      result->emplace_back(rate, ok);
    }
  });
  return *result;
}

}  // namespace vk
