/*
 * Records what the machine is playing and returns it as mono samples of a fixed length.
 * LoopbackCapture holds an ordered list of backends and works through a named one or the first
 * installed. A capture passes the fence, settles device, backend and rate, has the backend record
 * interleaved frames, then averages the channels. When no device is given, choose_default_loopback
 * picks one by matching names against the default output.
 */
#include "audio/loopback.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "audio/fence.hpp"
#include "audio/loopback_backends.hpp"
#include "base/casefold.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"

namespace vk {

#ifdef _WIN32
const char* const LOOPBACK_FENCE_WHAT = "open a WASAPI loopback capture stream";
const char* const NO_LOOPBACK_DEVICE = "no WASAPI loopback device found";
static const char* const INSTALL_ADVICE =
    "Install the PortAudio loopback backend (PortAudio built with WASAPI loopback support) for WASAPI "
    "loopback capture; song analysis still works from files and arrays without it.";
#else
const char* const LOOPBACK_FENCE_WHAT = "open a loopback capture stream";
const char* const NO_LOOPBACK_DEVICE =
    "no loopback device found (no PulseAudio/PipeWire monitor source and no monitor or loopback input)";
static const char* const INSTALL_ADVICE =
    "Install libpulse with a PulseAudio or PipeWire server for monitor-source loopback capture; song "
    "analysis still works from files and arrays without it.";
#endif

namespace {

// A plain substring test on the name, used to prefer the first channel pair where an interface
// lists several.
bool has_pair_12(const LoopbackDevice& d) { return d.name.find("1/2") != std::string::npos; }

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

namespace {

// A backend this build does not have.
class AbsentBackend final : public LoopbackBackend {
 public:
  // Keeps its name in the list while reporting itself as not installed, so asking for it gives a
  // "no backend installed" error instead of "unknown backend".
  explicit AbsentBackend(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool installed() const override { return false; }
  std::vector<LoopbackDevice> devices() override { throw missing(); }
  std::optional<std::string> default_output_name() override { return std::nullopt; }
  RecordedFrames record(const LoopbackDevice&, int, std::size_t, double) override { throw missing(); }

 private:
  RuntimeError missing() const {
    return RuntimeError("the " + repr_str(name_) + " loopback backend is not built into this program");
  }
  std::string name_;
};

}  // namespace

LoopbackBackendPtr make_absent_loopback(const std::string& name) {
  return std::make_shared<AbsentBackend>(name);
}

// The order is the preference: without a named backend, the first installed entry is used.
std::vector<LoopbackBackendPtr> platform_loopback_backends() {
#ifdef _WIN32
  return {make_portaudio_loopback(), make_absent_loopback("wasapi")};
#else
  return {make_pulse_loopback(), make_portaudio_loopback(), make_absent_loopback("wasapi")};
#endif
}

Json LoopbackDevice::to_json() const {
  Json j = Json::object();
  j["index"] = index;
  j["name"] = name;
  j["channels"] = channels;
  j["samplerate"] = samplerate;
  j["backend"] = backend;
  return j;
}

// Goes from the strongest hint to the weakest: exact name, default output's name, a "1/2" pair
// anywhere, then the first device. Only an empty list throws.
LoopbackDevice choose_default_loopback(const std::vector<LoopbackDevice>& devices,
                                       const std::optional<std::string>& default_output_name,
                                       const std::optional<std::string>& exact_name) {
  if (devices.empty()) throw RuntimeError(NO_LOOPBACK_DEVICE);
  // An exact name that matches no device is not an error; the later rules then decide.
  if (exact_name) {
    for (const auto& d : devices)
      if (d.name == *exact_name) return d;
  }
  if (default_output_name) {
    std::string wanted = fold_case(*default_output_name);
    // Keeps the part before the first parenthesis: "Speakers (USB Audio)" gives "speakers".
    // Without a parenthesis, find returns npos and the whole name is kept.
    std::string stem = trim(wanted.substr(0, wanted.find('(')));
    // An empty stem, as from "(USB)", would be found in every name, so it is skipped.
    if (!stem.empty()) {
      std::vector<const LoopbackDevice*> hits;
      for (const auto& d : devices)
        if (fold_case(d.name).find(stem) != std::string::npos) hits.push_back(&d);
      // A single hit wins even without "1/2". Several hits need that mark to decide; if none has
      // it, the search below covers the whole list again.
      if (hits.size() == 1) return *hits.front();
      for (const auto* h : hits)
        if (has_pair_12(*h)) return *h;
    }
  }
  for (const auto& d : devices)
    if (has_pair_12(d)) return d;
  return devices.front();
}

LoopbackCapture::LoopbackCapture(std::optional<std::string> backend)
    : LoopbackCapture(platform_loopback_backends(), std::move(backend)) {}

LoopbackCapture::LoopbackCapture(std::vector<LoopbackBackendPtr> backends, std::optional<std::string> backend)
    : backends_(std::move(backends)), backend_(std::move(backend)) {
  if (backend_) by_name(*backend_);  // an unknown name fails here, not at the first capture
}

std::vector<std::string> LoopbackCapture::backend_names() const {
  std::vector<std::string> names;
  for (const auto& b : backends_) names.push_back(b->name());
  return names;
}

Json LoopbackCapture::available() const {
  Json out = Json::object();
  for (const auto& b : backends_) out[b->name()] = b->installed();
  return out;
}

LoopbackBackend& LoopbackCapture::by_name(const std::string& name) const {
  for (const auto& b : backends_)
    if (b->name() == name) return *b;
  throw ValueError("unknown loopback backend " + repr_str(name) + "; known: " + repr_list(backend_names()));
}

// A named backend is never replaced by another: if it is not installed, this throws even when
// others are.
LoopbackBackend& LoopbackCapture::chosen() const {
  if (backend_) {
    LoopbackBackend& b = by_name(*backend_);
    if (b.installed()) return b;
    throw RuntimeError("no loopback backend installed: tried " + b.name() + ". " + INSTALL_ADVICE);
  }
  for (const auto& b : backends_)
    if (b->installed()) return *b;
  throw RuntimeError("no loopback backend installed: tried " + join(backend_names()) + ". " + INSTALL_ADVICE);
}

std::vector<LoopbackDevice> LoopbackCapture::devices() const { return chosen().devices(); }

LoopbackDevice LoopbackCapture::default_device() const {
  LoopbackBackend& b = chosen();
  std::vector<LoopbackDevice> list = b.devices();
  // Tested before the call below, so that an empty list fails without asking the backend for its
  // default names.
  if (list.empty()) throw RuntimeError(NO_LOOPBACK_DEVICE);
  return choose_default_loopback(list, b.default_output_name(), b.default_loopback_name());
}

LoopbackRecording LoopbackCapture::capture(double seconds, const std::optional<LoopbackDevice>& device,
                                           bool permission, std::optional<int> samplerate) const {
  // The fence comes first, so a refused call throws before arguments are checked or a backend is
  // touched.
  fence_check(permission, LOOPBACK_FENCE_WHAT);
  // NaN and infinity are rejected here, before they could reach the frame count.
  if (!std::isfinite(seconds) || seconds <= 0.0)
    throw ValueError("seconds must be a positive number of seconds, got " + repr_float(seconds));
  // A longer request is shortened to the cap without an error, and the returned length follows the
  // shortened duration.
  const double duration = std::min(seconds, LOOPBACK_MAX_SECONDS);

  LoopbackDevice dev = device ? *device : default_device();
  // A device goes back to the backend it names, which may differ from the chosen one; only an
  // empty backend field falls back to chosen().
  LoopbackBackend& backend = dev.backend.empty() ? chosen() : by_name(dev.backend);
  // Device rates are floating point and are rounded to the nearest whole number, so 44099.6
  // becomes 44100.
  const int rate = samplerate ? *samplerate : static_cast<int>(std::lround(dev.samplerate));
  if (rate <= 0)
    throw ValueError("samplerate must be a positive whole number of Hz, got " + std::to_string(rate));

  // Rounded down to whole frames: 11025 Hz for 0.5 s is 5512.5, so 5512.
  const auto frames = static_cast<std::size_t>(std::floor(rate * duration));
  RecordedFrames rec = backend.record(dev, rate, frames, duration + LOOPBACK_GRACE_SECONDS);

  // At least 1, because the count is used as a divisor below.
  const int ch = std::max(1, rec.channels);
  // Counts complete frames only, and no more than requested: 1001 samples in 2 channels give 500
  // frames, and the odd sample is dropped.
  const std::size_t got = std::min(frames, rec.interleaved.size() / static_cast<std::size_t>(ch));
  LoopbackRecording out;
  out.samplerate = rate;
  out.frames_received = got;
  out.samples.assign(frames, 0.0f);  // what did not arrive was silence on the loopback
  for (std::size_t f = 0; f < got; ++f) {
    double sum = 0.0;
    for (int c = 0; c < ch; ++c) sum += rec.interleaved[f * ch + c];
    // The mean rather than the sum keeps the level in range: 0.5 and 0.25 become 0.375.
    out.samples[f] = static_cast<float>(sum / ch);
  }
  return out;
}

}  // namespace vk
