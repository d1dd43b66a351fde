// Diagnostics: one call that turns the engine's numbers into sentences a user
// can act on. The inputs are copied in one commit; the report, with the
// decoder and loopback probes it runs, is built after the rack lock is given
// up, so a slow probe (ffmpeg is asked for its version) holds up no other
// operation.

#include <fmt/format.h>

#include <filesystem>

#include "audio/loopback.hpp"
#include "base/text.hpp"
#include "pitch/autotune.hpp"
#include "server/bridge.hpp"
#include "server/diagnostics.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"
#include "server/song_desk.hpp"
#include "song/decode.hpp"
#include "song/songfeed.hpp"

namespace vk {

namespace {

// Inclusive limit: advice that saves exactly 2.0 ms is still shown.
constexpr double SUGGEST_SAVING_MIN_MS = 2.0;
// Exclusive limit: the general latency warning needs more than 26.0 ms.
constexpr double AUTOTUNE_LONG_MS = 26.0;
constexpr const char* DRIVER_NOTE =
    "driver_reported_ms is PortAudio's own claim, not a measurement. Run the round-trip test for a measured "
    "number.";

// A missing key and a value of another type both give the fallback, so a report with gaps yields
// zeros instead of an exception.
double num(const Json& j, const char* key, double fallback = 0.0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike num() and text(), this takes a value of any type and judges it by truthy(); a missing key
// counts as false.
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && truthy(*it);
}

// The samples microphone 1's inserts add, from the latency report.
long long mic1_insert_samples(const DiagnosticsInputs& in) {
  // The entry is an object keyed by microphone number as a string, hence "1". If it is absent or
  // not an object the result is 0, which keeps both warnings that depend on it quiet.
  auto it = in.latency.find("mic_insert_samples");
  return it != in.latency.end() && it->is_object() ? static_cast<long long>(num(*it, "1")) : 0;
}

// The voice-range advice, when it is ready, names a range and saves enough.
bool suggestion_worth_it(const Json& s) {
  // The string check matters because the warning prints the name: without it, advice with no named
  // range would produce a sentence with a blank in it.
  auto named = s.find("suggested");
  return flag(s, "ready") && named != s.end() && named->is_string() &&
         num(s, "saving_ms") >= SUGGEST_SAVING_MIN_MS;
}

}  // namespace

// Runs inside a commit, as the lock parameter shows, and gathers everything the report needs into
// one value. The later steps work from that value and do not go back to the bridge or the chain,
// which is what lets them run after the lock is released.
DiagnosticsInputs collect_diagnostics(Bridge& b, const RackLock& lock) {
  Chain& chain = b.chain();
  const ChainMeters& m = chain.meters();
  const auto& at = chain.unit_as<Autotune>("autotune");
  DiagnosticsInputs in;
  in.latency = chain.latency_report();
  in.mic1_peak = m.mic1_peak.load();
  in.mic2_peak = m.mic2_peak.load();
  in.out_peak = m.out_peak.load();
  in.clip = m.clip.load();
  in.xruns = m.xruns.load();
  in.pitch = at.readout();
  in.suggestion = at.suggest();
  // Out of the signal path for good, the autotune adds nothing.
  in.autotune_samples = chain.autotune_removed() ? 0 : at.latency_samples();
  in.samplerate = chain.sr();
  in.transport = chain.source().transport();
  in.feed = b.songs().feed().status();
  in.song = b.song_readout();
  in.engine = b.engine_label();
  in.running = b.running();
  in.driver_ms = b.latency_ms();
  in.blocksize = b.blocksize();
  const Settings& settings = b.settings(lock);
  in.settings_file = settings.path;
  in.settings_error = settings.load_error;
  return in;
}

// Works from the collected inputs alone and returns the sentences in a fixed order, or an empty
// list when nothing applies. The checks are independent except for the last pair, where specific
// advice replaces the general one.
std::vector<std::string> diagnostics_warnings(const DiagnosticsInputs& in) {
  std::vector<std::string> out;
  const long long m1 = mic1_insert_samples(in);
  // A report without "pdc_on" reads as compensation being off, so the warning then depends only on
  // mic 1 having a delay.
  if (!flag(in.latency, "pdc_on") && m1 != 0)
    out.push_back(
        fmt::format("DELAY COMP is OFF while autotune is adding {} samples to mic 1. Any voice on mic 2 "
                    "will arrive early and sound doubled.",
                    m1));
  // Tests the effective mode, not the requested one; the two are separate fields in the latency
  // report.
  if (text(in.latency, "input_mode_effective") == "stereo" && m1 != 0)
    out.push_back(
        "Two-microphone mode with autotune on mic 1 only. If you are singing into ONE mic, set INPUT MODE to "
        "mono "
        "or auto -- otherwise the second channel carries an uncorrected copy of your voice.");
  const auto below = static_cast<long long>(num(in.pitch, "out_of_range_blocks"));
  if (below != 0)
    out.push_back(
        fmt::format("{} block(s) were sung BELOW the {} range and passed through uncorrected. Pick a "
                    "lower VOICE RANGE (it costs latency) if this is common.",
                    below, text(in.pitch, "voice_range")));
  if (in.clip) out.push_back("Output is clipping. Lower the mic gains or the makeup gain.");
  // A missing "pushed_blocks" also reads as 0, so a running detector that reports no count is
  // treated as unfed.
  if (flag(in.feed, "running") && num(in.feed, "pushed_blocks") == 0.0)
    out.push_back(
        "The key detector is running but has been fed nothing. Load a backing track, or enable the playback "
        "source.");
  const auto dropped = static_cast<long long>(num(in.feed, "dropped"));
  if (dropped != 0)
    out.push_back(fmt::format("The key detector dropped {} block(s); its answers may be based on torn audio.",
                              dropped));
  if (!flag(in.transport, "loaded"))
    out.push_back(
        "No backing track loaded. Automatic key detection needs the song, not the voice -- load the track to "
        "let "
        "the key follow it.");
  const Json& s = in.suggestion;
  // Only one of these two sentences can appear. With a latency of 30 ms and a measured saving of
  // 1.5 ms, the saving is under 2.0, so the specific advice is skipped; 30 exceeds 26, so the
  // general sentence is added instead.
  if (suggestion_worth_it(s)) {
    out.push_back(
        fmt::format("You have not sung below {:.0f} Hz. VOICE RANGE = {} still covers that with room to "
                    "spare and would cut "
                    "autotune latency from {:.1f} ms to {:.1f} ms (-{:.1f} ms). Based on {}.",
                    num(s, "measured_low_hz"), upper(text(s, "suggested")), num(s, "current_ms"),
                    num(s, "suggested_ms"), num(s, "saving_ms"), text(s, "reason")));
  } else if (num(in.pitch, "latency_ms") > AUTOTUNE_LONG_MS) {
    out.push_back(fmt::format(
        "Autotune is adding {:.1f} ms at the {} setting. If you do not sing that low, a higher VOICE RANGE "
        "cuts "
        "this substantially. Sing a few phrases and this panel will measure your range and name the setting.",
        num(in.pitch, "latency_ms"), text(in.pitch, "voice_range")));
  }
  return out;
}

// Assembles the frame from inputs already collected plus the two probe results passed in, so it
// takes no lock. The warnings are derived from the same inputs, which keeps the sentences in step
// with the numbers beside them.
Json diagnostics_report(const DiagnosticsInputs& in, const Json& decoders, const Json& loopback) {
  const double total_ms = num(in.latency, "total_ms");
  Json audio = Json::object();
  audio["engine"] = in.engine;
  audio["running"] = in.running;
  audio["driver_reported_ms"] = in.driver_ms;
  audio["blocksize"] = in.blocksize;
  audio["samplerate"] = in.samplerate;
  audio["xruns"] = in.xruns;

  // Starts from a copy of the chain's own report so its fields reach the client too; the
  // assignments below overwrite fields of the same name. Anything but an object is replaced by an
  // empty one, since keys are added next.
  Json latency = in.latency.is_object() ? in.latency : Json::object();
  // Samples to milliseconds: 960 samples at 48000 Hz give 1000.0 * 960 / 48000 = 20 ms. A rate of
  // 0 gives 0 instead of a division by zero. This figure is 0 once the autotune is removed, while
  // the configured one below comes from the pitch readout.
  latency["autotune_ms"] = in.samplerate > 0.0 ? 1000.0 * in.autotune_samples / in.samplerate : 0.0;
  latency["autotune_configured_ms"] = num(in.pitch, "latency_ms");
  latency["voice_range"] = text(in.pitch, "voice_range");
  latency["suggestion"] = in.suggestion;
  latency["rack_total_ms"] = total_ms;
  // Rack delay plus the driver's figure, so 12 ms and 20 ms show as 32 ms. The sum is only as good
  // as the driver's claim, which is why the note goes with it.
  latency["you_hear_yourself_ms"] = total_ms + in.driver_ms;
  latency["note"] = DRIVER_NOTE;

  Json input = Json::object();
  input["mode"] = text(in.latency, "input_mode");
  input["mode_effective"] = text(in.latency, "input_mode_effective");
  input["mic1_peak"] = in.mic1_peak;
  input["mic2_peak"] = in.mic2_peak;
  input["out_peak"] = in.out_peak;
  input["clip"] = in.clip;
  input["pdc_on"] = flag(in.latency, "pdc_on");

  Json song = Json::object();
  song["feed"] = in.feed;
  song["transport"] = in.transport;
  song["readout"] = in.song;

  Json caps = Json::object();
  caps["decoders"] = decoders;
  caps["loopback"] = loopback;
  // A relative path is made absolute against the working directory, so the user can find the file;
  // an empty path stays empty.
  caps["settings_file"] =
      in.settings_file.empty() ? std::string() : std::filesystem::absolute(in.settings_file).string();
  caps["settings_error"] = in.settings_error;

  Json r = Json::object();
  r["audio"] = std::move(audio);
  r["latency"] = std::move(latency);
  r["input"] = std::move(input);
  r["song"] = std::move(song);
  r["capabilities"] = std::move(caps);
  r["warnings"] = diagnostics_warnings(in);
  return r;
}

void add_diagnostics_ops(OpTable& t) {
  t.add({"diagnostics", {}, [](Bridge& b, const Json&, const Reply& reply) {
           // Only the copying happens inside the commit. Nothing is broadcast, so the publication
           // goes unused.
           const DiagnosticsInputs in =
               b.commit([&](const RackLock& lock, Publication&) { return collect_diagnostics(b, lock); });
           // Asked afresh for every report, never remembered from an earlier one.
           const Json decoders = capabilities(true);
           // The capture object is a temporary made just to ask for availability and is destroyed
           // at the end of this statement.
           const Json loopback = LoopbackCapture().available();
           reply(request::with_type("diagnostics", diagnostics_report(in, decoders, loopback)));
         }});
}

}  // namespace vk
