// The "diagnostics" report: its warnings' conditions and texts, its field
// order, and its inputs taken in one commit while the report itself is built
// without holding up other operations.

#include "server/diagnostics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>

#include "fixture.hpp"
#include "held_rack.hpp"
#include "pitch/autotune.hpp"
#include "server/song_desk.hpp"
#include "song/decode.hpp"
#include "song/songfeed.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// The expected sentences are written out in full, so any change of wording fails the table below.
// The figures in them come from the changes the cases make, here the 1234 samples that insert puts
// on mic 1.
const std::string W1 =
    "DELAY COMP is OFF while autotune is adding 1234 samples to mic 1. Any voice on mic 2 will arrive early "
    "and "
    "sound doubled.";
const std::string W2 =
    "Two-microphone mode with autotune on mic 1 only. If you are singing into ONE mic, set INPUT MODE to "
    "mono or "
    "auto -- otherwise the second channel carries an uncorrected copy of your voice.";
// The 7 and the word "tenor" both come from the case: the sentence names the range in use.
const std::string W3 =
    "7 block(s) were sung BELOW the tenor range and passed through uncorrected. Pick a lower VOICE RANGE (it "
    "costs latency) if this is common.";
const std::string W4 = "Output is clipping. Lower the mic gains or the makeup gain.";
const std::string W5 =
    "The key detector is running but has been fed nothing. Load a backing track, or enable the playback "
    "source.";
const std::string W6 = "The key detector dropped 3 block(s); its answers may be based on torn audio.";
const std::string W7 =
    "No backing track loaded. Automatic key detection needs the song, not the voice -- load the track to let "
    "the "
    "key follow it.";
// The figures are rounded for the reader: 262.6 Hz shows as 263, and 25.666 ms as 25.7. The reason
// is put in word for word, followed by a full stop.
const std::string W8A =
    "You have not sung below 263 Hz. VOICE RANGE = ALTO still covers that with room to spare and would cut "
    "autotune latency from 25.7 ms to 19.4 ms (-6.3 ms). Based on lowest note measured 263 Hz (5th "
    "percentile of "
    "1600 voiced blocks).";
// This is the other form of the last warning, for a long latency with no advice ready. It takes
// the latency and the range from the pitch section, not from the suggestion.
const std::string W8B =
    "Autotune is adding 31.4 ms at the bass setting. If you do not sing that low, a higher VOICE RANGE cuts "
    "this "
    "substantially. Sing a few phrases and this panel will measure your range and name the setting.";

// A rack with nothing to warn about: compensation on, nothing inserted, one
// microphone, a track loaded, the feed stopped, no advice yet.
DiagnosticsInputs quiet() {
  DiagnosticsInputs in;
  // The configured input mode and the effective one differ on purpose, "auto" and "mono", so a
  // case can change one and show which of them a warning reads.
  in.latency = Json{{"mic_insert_samples", {{"1", 0}, {"2", 0}}},
                    {"total_ms", 0.0},
                    {"pdc_on", true},
                    {"input_mode", "auto"},
                    {"input_mode_effective", "mono"}};
  // 25.666 ms lies under the 26.0 ms that the table shows to be still acceptable, so the default
  // range brings no latency warning.
  in.pitch = Json{{"latency_ms", 25.666}, {"voice_range", "baritone"}, {"out_of_range_blocks", 0}};
  in.suggestion = Json{{"ready", false}, {"current", "baritone"}, {"current_ms", 25.666}};
  in.transport = Json{{"loaded", true}};
  // No blocks were pushed, but the feed is not running either, so there is nothing to report about
  // it.
  in.feed = Json{{"kind", "source"}, {"running", false}, {"pushed_blocks", 0}, {"dropped", 0}};
  return in;
}

// The suggested latency follows from the saving: 25.666 - 2.0 = 23.666, which the sentence shows
// as 23.7 ms. The name is passed as Json so that a case can give null for no range. A saving of
// 2.0 ms is enough for the warning and 1.99 ms is not.
Json advice(const Json& suggested, double saving_ms) {
  return Json{{"ready", true},
              {"current", "baritone"},
              {"current_ms", 25.666},
              {"measured_low_hz", 262.6},
              {"suggested", suggested},
              {"suggested_ms", 25.666 - saving_ms},
              {"saving_ms", saving_ms},
              {"reason", "lowest note measured 263 Hz (5th percentile of 1600 voiced blocks)"}};
}

}  // namespace

// Each case changes a fresh set of quiet inputs and compares the complete list, so a sentence too
// many fails as surely as a missing one.
TEST(DiagnosticsWarnings, EachConditionAddsItsSentenceInOrder) {
  using Change = std::function<void(DiagnosticsInputs&)>;
  struct Case {
    const char* what;
    Change change;
    std::vector<std::string> warnings;
  };
  // This delays mic 1 and nothing more. Alone it earns no sentence; the cases add the compensation
  // or the input mode to it.
  const auto insert = [](DiagnosticsInputs& in) { in.latency["mic_insert_samples"]["1"] = 1234; };
  const Case cases[] = {
      {"nothing to say", [](DiagnosticsInputs&) {}, {}},
      {"compensation off with nothing inserted",
       [](DiagnosticsInputs& in) { in.latency["pdc_on"] = false; },
       {}},
      {"compensation off with mic 1 delayed",
       [&](DiagnosticsInputs& in) {
         insert(in);
         in.latency["pdc_on"] = false;
       },
       {W1}},
      {"mic 2 inserts do not count",
       [](DiagnosticsInputs& in) {
         // The other conditions of the first two warnings are both met here, so the empty result
         // shows that they look at the delay of mic 1 alone.
         in.latency["mic_insert_samples"]["2"] = 99;
         in.latency["pdc_on"] = false;
         in.latency["input_mode_effective"] = "stereo";
       },
       {}},
      {"two microphones with mic 1 delayed",
       [&](DiagnosticsInputs& in) {
         // The compensation stays on, which keeps the first warning out and leaves the second one
         // alone.
         insert(in);
         in.latency["input_mode_effective"] = "stereo";
       },
       {W2}},
      {"the configured mode is not the effective one",
       [&](DiagnosticsInputs& in) {
         // The effective mode remains "mono", so the configured "stereo" brings no warning.
         insert(in);
         in.latency["input_mode"] = "stereo";
       },
       {}},
      {"sung below the range",
       [](DiagnosticsInputs& in) {
         in.pitch["out_of_range_blocks"] = 7;
         in.pitch["voice_range"] = "tenor";
       },
       {W3}},
      {"clipping", [](DiagnosticsInputs& in) { in.clip = true; }, {W4}},
      {"feed running unfed", [](DiagnosticsInputs& in) { in.feed["running"] = true; }, {W5}},
      {"feed running and fed",
       [](DiagnosticsInputs& in) {
         // Blocks have arrived, so a running feed is no longer a reason to warn; the case before
         // it has the same feed with none pushed.
         in.feed["running"] = true;
         in.feed["pushed_blocks"] = 12;
       },
       {}},
      {"feed dropped blocks", [](DiagnosticsInputs& in) { in.feed["dropped"] = 3; }, {W6}},
      {"no track", [](DiagnosticsInputs& in) { in.transport["loaded"] = false; }, {W7}},
      {"advice saving exactly 2.0 ms",
       [](DiagnosticsInputs& in) { in.suggestion = advice("alto", 2.0); },
       {"You have not sung below 263 Hz. VOICE RANGE = ALTO still covers that with room to spare and would "
        "cut "
        "autotune latency from 25.7 ms to 23.7 ms (-2.0 ms). Based on lowest note measured 263 Hz (5th "
        "percentile of 1600 voiced blocks)."}},
      {"advice saving too little", [](DiagnosticsInputs& in) { in.suggestion = advice("alto", 1.99); }, {}},
      {"advice naming no range", [](DiagnosticsInputs& in) { in.suggestion = advice(nullptr, 9.0); }, {}},
      {"advice wins over the long-latency sentence",
       [](DiagnosticsInputs& in) {
         // The latency of 31.4 ms would bring the long-latency sentence by itself. Ready advice
         // takes its place, so the two forms do not appear together.
         in.suggestion = advice("alto", 6.3);
         // The helper would give 25.666 - 6.3 = 19.366, which is shown as 19.4 too; the figure of
         // the expected sentence is set directly.
         in.suggestion["suggested_ms"] = 19.4;
         in.pitch["latency_ms"] = 31.4;
       },
       {W8A}},
      {"long latency without advice",
       [](DiagnosticsInputs& in) {
         in.pitch["latency_ms"] = 31.4;
         in.pitch["voice_range"] = "bass";
       },
       {W8B}},
      {"26.0 ms is not long", [](DiagnosticsInputs& in) { in.pitch["latency_ms"] = 26.0; }, {}},
      {"everything at once, in order",
       [&](DiagnosticsInputs& in) {
         insert(in);
         in.latency["pdc_on"] = false;
         in.latency["input_mode_effective"] = "stereo";
         in.pitch["out_of_range_blocks"] = 7;
         in.pitch["voice_range"] = "tenor";
         in.clip = true;
         // The feed runs with no blocks pushed and with blocks dropped, so both of its warnings
         // apply at once. They do not exclude each other.
         in.feed["running"] = true;
         in.feed["dropped"] = 3;
         in.transport["loaded"] = false;
         // The suggestion stays unready, so the last sentence is the long-latency one, and it
         // names the tenor range set above.
         in.pitch["latency_ms"] = 31.4;
       },
       {W1, W2, W3, W4, W5, W6, W7,
        "Autotune is adding 31.4 ms at the tenor setting. If you do not sing that low, a higher VOICE RANGE "
        "cuts "
        "this substantially. Sing a few phrases and this panel will measure your range and name the "
        "setting."}},
  };
  for (const Case& c : cases) {
    DiagnosticsInputs in = quiet();
    c.change(in);
    EXPECT_EQ(diagnostics_warnings(in), c.warnings) << c.what;
  }
}

TEST(DiagnosticsReport, DerivedLatencyFiguresAndTheProbesAnswersGoIn) {
  DiagnosticsInputs in = quiet();
  // The total of 2.5 ms is the rack's own part. With the driver's 10.0 ms it makes the 12.5 ms
  // after which the singer hears the voice, and it appears again as rack_total_ms.
  in.latency = Json{{"mic_insert_samples", {{"1", 0}, {"2", 0}}},
                    {"total_ms", 2.5},
                    {"pdc_on", true},
                    {"input_mode", "auto"},
                    {"input_mode_effective", "mono"}};
  in.driver_ms = 10.0;
  in.samplerate = 48000.0;
  // 480 samples at 48000 a second are 10.0 ms.
  in.autotune_samples = 480;
  // The answers of the decoder and loopback probes are passed in, so the report can be built here
  // without asking the system. Made-up values show that they are copied unchanged.
  const Json r = diagnostics_report(in, Json{{"wave", "x"}}, Json{{"pulse", false}});
  EXPECT_EQ(r["latency"]["autotune_ms"], 10.0);
  EXPECT_EQ(r["latency"]["you_hear_yourself_ms"], 12.5);
  EXPECT_EQ(r["latency"]["rack_total_ms"], 2.5);
  EXPECT_EQ(r["capabilities"]["decoders"], Json({{"wave", "x"}}));
  EXPECT_EQ(r["capabilities"]["loopback"], Json({{"pulse", false}}));
}

namespace {

// Other frames may come before the report, so this reads until one of the right type arrives. The
// wait is long because building a report also asks the decoders, ffmpeg among them.
Json diagnose(WsClient& c) {
  c.send_json(Json{{"op", "diagnostics"}, {"id", 5}});
  const Json r = c.read_until("diagnostics", 20000);
  EXPECT_EQ(r.value("type", ""), "diagnostics") << r;
  return r;
}

class Diagnostics : public ServerFixture {
 protected:
  // The leading colons matter: a plain diagnose(c) would find this member first and call itself
  // without end.
  Json diagnose(WsClient& c) { return ::diagnose(c); }
};

// One server of its own for each case, so no case sees another's changes.
// A feed left stalled by its case is let go before the server stops.
struct Rig {
  // Every rig has its own temporary folder and bridge, and client() asks the server for its port
  // instead of assuming one.
  Rig() {
    write_ui(dir.path() / "ui");
    auto bridge = std::make_shared<Bridge>(test_bridge_options(dir.path()));
    server =
        std::make_unique<RackServer>(bridge, 0, 0, "127.0.0.1", false, dir.path() / "ui", ServerLimits{});
    server->start();
  }
  // The promise is kept before the server stops, because a feed worker may still be waiting on it
  // and stopping could then wait for that worker. Where nothing waits, setting it has no effect. A
  // promise can be set only once, and this is the only place that does it.
  ~Rig() {
    unstall.set_value();
    server->stop();
  }
  Bridge& bridge() { return server->bridge(); }
  std::unique_ptr<WsClient> client() {
    auto c = std::make_unique<WsClient>(server->ws_port());
    EXPECT_TRUE(c->upgraded());
    return c;
  }

  // The order of these members counts. The folder is declared first and so outlives the server
  // that uses it, and go is made from unstall, which must exist by then.
  TempDir dir;
  std::promise<void> unstall;
  std::shared_future<void> go = unstall.get_future().share();
  std::unique_ptr<RackServer> server;
};

// The fields come in the order the report holds them, so comparing the result with a list checks
// the order as well as the names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// A mono tone block at 48 kHz, continuing from sample `start`.
std::vector<float> tone(double hz, int frames, long long start, double amp = 0.5) {
  std::vector<float> x(static_cast<std::size_t>(frames));
  // The phase is worked out from the absolute sample number. With blocks of 128 frames the second
  // one starts at sample 128, just where the first left off, so the detector sees one unbroken
  // tone.
  for (int i = 0; i < frames; ++i)
    x[i] = static_cast<float>(
        amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000.0));
  return x;
}

// Runs `blocks` blocks of a tone through the rack's autotune unit itself (the
// live rack keeps it out of the signal path; its readouts stay live).
void sing_into_autotune(Bridge& b, double hz, int blocks) {
  // The cases below call this from inside a commit of their own, so commits have to nest on one
  // thread.
  b.commit([&](const RackLock&, Publication&) {
    auto& at = b.chain().unit_as<Autotune>("autotune");
    const int bs = b.chain().blocksize();
    for (int k = 0; k < blocks; ++k) {
      // Each block gets a new buffer, and what the unit makes of it is thrown away; only its pitch
      // readouts are wanted.
      std::vector<float> x = tone(hz, bs, static_cast<long long>(k) * bs);
      at.process(Block{x.data(), bs, 1});
    }
  });
}

// An analyser whose every step waits until the test lets it go: the feed's
// worker stalls and its queue fills.
class StalledSense : public SongSense {
 public:
  explicit StalledSense(std::shared_future<void> go) : go_(std::move(go)) {}
  std::pair<std::optional<KeyEstimate>, std::optional<TempoEstimate>> step(std::span<const float>,
                                                                           bool) override {
    // Once the promise is kept, this wait returns at once for every later step too, so the worker
    // can run out its queue. The empty pair means no estimate of key or tempo.
    go_.wait();
    return {};
  }

 private:
  std::shared_future<void> go_;
};

// Which of the eight warnings a sentence is, by its opening words.
int warning_number(const std::string& w) {
  // There are nine openings for eight warnings, since the last two are the two forms of the
  // eighth. They are searched for anywhere in the sentence, because the third warning begins with
  // a number.
  const char* openings[] = {
      "DELAY COMP is OFF",        "Two-microphone mode",         "block(s) were sung BELOW",
      "Output is clipping.",      "The key detector is running", "The key detector dropped",
      "No backing track loaded.", "You have not sung below",     "Autotune is adding"};
  // Positions 0 to 7 become the numbers 1 to 8, and position 8 becomes 8 again. A sentence that
  // matches nothing gives 0, which no case expects.
  for (int i = 0; i < 9; ++i)
    if (w.find(openings[i]) != std::string::npos) return i < 8 ? i + 1 : 8;
  return 0;
}

}  // namespace

TEST_F(Diagnostics, TheReportsSectionsAndFieldsComeInOrder) {
  auto c = client();
  const Json r = diagnose(*c);
  // The request's id comes back as the last field, behind everything the report itself holds.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"type", "audio", "latency", "input", "song", "capabilities",
                                               "warnings", "id"}));
  EXPECT_EQ(r["id"], 5);
  EXPECT_EQ(keys(r["audio"]), (std::vector<std::string>{"engine", "running", "driver_reported_ms",
                                                        "blocksize", "samplerate", "xruns"}));
  EXPECT_EQ(r["audio"]["engine"], bridge().engine_label());
  EXPECT_EQ(r["audio"]["running"], false);
  EXPECT_EQ(r["audio"]["samplerate"], 48000.0);
  EXPECT_EQ(r["audio"]["blocksize"], 128);

  // Every field of the chain's own latency report first, in its order.
  std::vector<std::string> latency =
      keys(bridge().commit([&](const RackLock&, Publication&) { return bridge().chain().latency_report(); }));
  // These fields are added behind the chain's own, which are read from the live chain so that a
  // new one there does not break this test.
  for (const char* k : {"autotune_ms", "autotune_configured_ms", "voice_range", "suggestion", "rack_total_ms",
                        "you_hear_yourself_ms", "note"})
    latency.push_back(k);
  EXPECT_EQ(keys(r["latency"]), latency);
  EXPECT_EQ(r["latency"]["autotune_ms"], 0.0) << "the live rack runs without the autotune";
  // This is the latency the unit would add if it were in the signal path, so it is there even
  // while autotune_ms is 0.
  EXPECT_NEAR(r["latency"]["autotune_configured_ms"].get<double>(), 25.666, 0.01);
  EXPECT_EQ(r["latency"]["voice_range"], "baritone");
  EXPECT_EQ(r["latency"]["suggestion"]["ready"], false);
  EXPECT_EQ(r["latency"]["note"],
            "driver_reported_ms is PortAudio's own claim, not a measurement. Run the round-trip test for a "
            "measured number.");

  EXPECT_EQ(keys(r["input"]), (std::vector<std::string>{"mode", "mode_effective", "mic1_peak", "mic2_peak",
                                                        "out_peak", "clip", "pdc_on"}));
  EXPECT_EQ(keys(r["song"]), (std::vector<std::string>{"feed", "transport", "readout"}));
  EXPECT_EQ(keys(r["song"]["feed"]), (std::vector<std::string>{"kind", "running", "queued", "pushed_blocks",
                                                               "analysed_hops", "dropped", "error"}));
  EXPECT_EQ(keys(r["song"]["readout"]), (std::vector<std::string>{"key", "scale", "bpm", "adaptive",
                                                                  "key_conf", "bpm_conf", "key_source"}));
  EXPECT_EQ(r["song"]["transport"]["loaded"], false);
  EXPECT_EQ(keys(r["capabilities"]),
            (std::vector<std::string>{"decoders", "loopback", "settings_file", "settings_error"}));
  EXPECT_EQ(keys(r["capabilities"]["decoders"]), (std::vector<std::string>{"libsndfile", "ffmpeg", "wave"}));
  EXPECT_TRUE(r["capabilities"]["loopback"].is_object());
  // The report gives an absolute path, so the expected one is made absolute too.
  EXPECT_EQ(r["capabilities"]["settings_file"],
            fs::absolute(dir_.path() / "user" / "settings.json").string());
  EXPECT_EQ(r["capabilities"]["settings_error"], "");
}

// Here the conditions are brought about on a running server instead of being written into the
// inputs. Each case arranges its rack, asks for one report, and compares the numbers of the
// warnings in order.
TEST(DiagnosticsLive, WarningsFollowTheRacksRealState) {
  // The chain is given only a pointer to this unit, so it has to outlive the rigs. Being declared
  // outside the loop, it is destroyed after the last of them.
  Autotune inserted;  // a second autotune, put on mic 1 by the cases that need one
  // The arranging step stores the unit's count here for the check of the same case, which sees
  // only the report and its warnings.
  std::int64_t sung_below = 0;
  struct Case {
    const char* what;
    std::function<void(Rig&, const RackLock&)> arrange;
    std::vector<int> warnings;
    std::function<void(const Json& report, const std::string& warnings)> check;
  };
  const auto load_track = [](Rig& r, const RackLock&) {
    // The samples are handed over directly, one second of them at 48 kHz, and the path is no more
    // than a label. A loaded track keeps warning 7 away; the cases that skip this step expect it.
    r.bridge().chain().source().set_track(std::vector<float>(48000, 0.1f), 48000.0, "/songs/a.wav", "wave");
  };
  const auto contains = [](const std::string& all, const std::string& part) {
    EXPECT_NE(all.find(part), std::string::npos) << part << " in " << all;
  };
  const Case cases[] = {
      {"boot", [](Rig&, const RackLock&) {}, {7}, {}},
      {"a track loaded", load_track, {}, {}},
      {"mic 1 delayed with the compensation off",
       [&](Rig& r, const RackLock& lock) {
         load_track(r, lock);
         r.bridge().chain().insert(1, &inserted);
         r.bridge().apply(lock, "engine", "pdc", false);
       },
       {1, 2},
       [&](const Json& rep, const std::string& all) {
         // The count is not written out as a fixed number. The report, the inserted unit and the
         // sentence only have to agree on it.
         const int samples = rep["latency"]["mic_insert_samples"]["1"].get<int>();
         EXPECT_GT(samples, 0);
         EXPECT_EQ(samples, inserted.latency_samples());
         contains(all, "adding " + std::to_string(samples) + " samples to mic 1");
         EXPECT_EQ(rep["input"]["pdc_on"], false);
         EXPECT_EQ(rep["input"]["mode_effective"], "stereo");
       }},
      {"mic 1 delayed with the compensation on, one microphone",
       [&](Rig& r, const RackLock& lock) {
         load_track(r, lock);
         // A single effective microphone rules out the second warning, and the compensation left
         // on rules out the first, so the delay on mic 1 brings none.
         r.bridge().apply(lock, "engine", "input_mode", "mono_left");
         r.bridge().chain().insert(1, &inserted);
         OwnedBlock in(r.bridge().chain().blocksize(), 2);
         // One block runs after both changes, so the report describes a rack that has already
         // worked with them.
         r.bridge().chain().process_block(in.cview());
       },
       {},
       [](const Json& rep, const std::string&) { EXPECT_EQ(rep["input"]["mode_effective"], "mono_left"); }},
      {"sung below the range",
       [&](Rig& r, const RackLock& lock) {
         load_track(r, lock);
         r.bridge().apply(lock, "autotune", "voice_range", "soprano");
         // A 120 Hz tone lies below the soprano range. With 128 frames a block, 60 blocks are 7680
         // samples or 0.16 s.
         sing_into_autotune(r.bridge(), 120.0, 60);
         // The count is read back from the unit, because not every one of the 60 blocks has to be
         // judged out of range.
         sung_below = r.bridge().chain().unit_as<Autotune>("autotune").out_of_range_blocks();
       },
       {3},
       [&](const Json&, const std::string& all) {
         EXPECT_GT(sung_below, 0);
         contains(all, std::to_string(sung_below) + " block(s) were sung BELOW the soprano range");
       }},
      {"clipping",
       [&](Rig& r, const RackLock& lock) {
         load_track(r, lock);
         OwnedBlock in(r.bridge().chain().blocksize(), 2);
         // Every sample of both channels is at full scale, enough for one block to set the clip
         // flag.
         std::fill(in.samples.begin(), in.samples.end(), 1.0f);
         r.bridge().chain().process_block(in.cview());
       },
       {4},
       [](const Json& rep, const std::string&) { EXPECT_EQ(rep["input"]["clip"], true); }},
      {"the feed running unfed",
       [](Rig& r, const RackLock&) { r.bridge().songs().feed().start(); },
       {5, 7},
       [](const Json& rep, const std::string&) {
         EXPECT_EQ(rep["song"]["feed"]["running"], true);
         EXPECT_EQ(rep["song"]["feed"]["pushed_blocks"], 0);
       }},
      {"the feed dropping blocks",
       [](Rig& r, const RackLock&) {
         SongFeed& feed = r.bridge().songs().feed();
         // The stalled analyser goes in before the feed starts, so that the worker's very first
         // step already waits.
         feed.set_analyser(std::make_shared<StalledSense>(r.go));
         feed.start();
         const std::vector<float> block(128, 0.1f);
         for (std::size_t k = 0; k < MAX_QUEUED + 8; ++k) feed.push(block);
       },
       {6, 7},
       [&](const Json& rep, const std::string& all) {
         const auto dropped = rep["song"]["feed"]["dropped"].get<std::int64_t>();
         // Eight blocks more than the queue can hold are pushed. The worker may take one off
         // before it stalls, which makes room for one more, so at least seven are dropped.
         EXPECT_GE(dropped, 7);
         contains(all, "dropped " + std::to_string(dropped) + " block(s)");
       }},
      {"the bass range's latency",
       [](Rig& r, const RackLock& lock) { r.bridge().apply(lock, "autotune", "voice_range", "bass"); },
       {7, 8},
       [&](const Json& rep, const std::string& all) {
         const double ms = rep["latency"]["autotune_configured_ms"].get<double>();
         EXPECT_GT(ms, 26.0);
         // The expected text rounds the latency to one decimal just as the sentence does.
         contains(all, "Autotune is adding " + fmt::format("{:.1f}", ms) + " ms at the bass setting.");
       }},
      {"a measured range that allows a shorter latency",
       [&](Rig& r, const RackLock& lock) {
         load_track(r, lock);
         // The advice needs a good deal of singing first: 1600 blocks of 128 frames are 204800
         // samples, a little over four seconds. All of it is at 300 Hz, well above what the
         // default baritone range has to cover.
         sing_into_autotune(r.bridge(), 300.0, 1600);
       },
       {8},
       [&](const Json& rep, const std::string& all) {
         const Json& s = rep["latency"]["suggestion"];
         // These two assertions leave only this check, not the whole test, and guard the reading
         // of the name below, which would throw on a null suggestion.
         ASSERT_EQ(s["ready"], true) << s;
         ASSERT_TRUE(s["suggested"].is_string()) << s;
         EXPECT_GE(s["saving_ms"].get<double>(), 2.0);
         std::string upper = s["suggested"].get<std::string>();
         // The sentence writes the range in capitals while the suggestion holds it in lower case.
         // The cast is needed because toupper is undefined for negative char values.
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         contains(all, "VOICE RANGE = " + upper + " still covers that");
         contains(all, "Based on " + s["reason"].get<std::string>() + ".");
       }},
  };
  for (const Case& c : cases) {
    // The failures inside a check do not say which case they belong to; the trace adds its name.
    SCOPED_TRACE(c.what);
    Rig rig;
    // The whole arrangement happens in one commit and before the client connects, so no report can
    // show it half done.
    rig.bridge().commit([&](const RackLock& lock, Publication&) { c.arrange(rig, lock); });
    auto cl = rig.client();
    const Json r = diagnose(*cl);
    std::vector<int> seen;
    for (const auto& w : r["warnings"]) seen.push_back(warning_number(w.get<std::string>()));
    EXPECT_EQ(seen, c.warnings) << r["warnings"].dump(1);
    // Some cases have no check, and calling an empty std::function would throw.
    if (c.check) c.check(r, r["warnings"].dump());
  }
}

TEST_F(Diagnostics, TheInputsAreTakenInOneCommit) {
  // While another operation holds the rack, the report waits for it, and it
  // then shows what that operation changed under the lock.
  HeldRack held(bridge(), "hold", [](Bridge& b, const RackLock&) {
    // The track is loaded while the rack is held, so a report that shows it must have taken its
    // inputs after this operation.
    b.chain().source().set_track(std::vector<float>(4800, 0.1f), 48000.0, "/songs/held.wav", "wave");
  });
  auto holder = client();
  auto asker = client();
  holder->send_json(Json{{"op", "hold"}});
  // The lock must really be held before the report is asked for; otherwise the answer could come
  // first and the test would prove nothing.
  ASSERT_TRUE(held.wait_entered());
  asker->send_json(Json{{"op", "diagnostics"}});
  EXPECT_TRUE(asker->read_until("diagnostics", 300).is_null()) << "answered while the rack was held";
  held.release();
  // No second request is made: the one sent earlier is still waiting and is answered now that the
  // rack is free.
  const Json r = asker->read_until("diagnostics", 20000);
  ASSERT_EQ(r.value("type", ""), "diagnostics");
  EXPECT_EQ(r["song"]["transport"]["loaded"], true);
  EXPECT_EQ(r["song"]["transport"]["path"], "/songs/held.wav");
  // The warnings must come from the same inputs as the sections, so the one about a missing track
  // may not appear beside a loaded one.
  for (const auto& w : r["warnings"]) EXPECT_NE(warning_number(w.get<std::string>()), 7) << w;
}

TEST_F(Diagnostics, OtherOperationsGoOnWhileTheReportIsBuilt) {
  // An ffmpeg on PATH that answers its version only when the test says so:
  // the report is being built while it waits.
  TempDir bin;
  // The two files are the signals between the script and the test: the script makes the first when
  // it is run, and the test makes the second to let it answer.
  const fs::path started = bin.path() / "started", go = bin.path() / "go";
  write_file(bin.path() / "ffmpeg", "#!/bin/sh\ntouch '" + started.string() + "'\ni=0\nwhile [ ! -e '" +
                                        go.string() +
                                        "' ] && [ $i -lt 90 ]; do sleep 0.1; i=$((i+1)); done\n" +
                                        "echo 'ffmpeg version held-by-the-test'\n");
  // Without the right to execute, the script would be passed over in the search along PATH.
  fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The old value is copied because the pointer from getenv may no longer hold once setenv has
  // changed the variable.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);

  auto asker = client();
  auto other = client();
  asker->send_json(Json{{"op", "diagnostics"}, {"id", 1}});
  // This waits up to 200 x 50 ms = 10 s. The script gives up by itself after about 90 x 0.1 s = 9
  // s, so a failed test does not leave it running.
  for (int i = 0; i < 200 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The checks from here on do not leave the test when they fail, so that the script is let go and
  // PATH is put back in any case.
  EXPECT_TRUE(fs::exists(started)) << "the decoders were not asked";

  const Json landed =
      ask(*other, Json{{"op", "set"}, {"effect", "reverb"}, {"param", "wet"}, {"value", 0.4}});
  EXPECT_EQ(landed.value("type", ""), "param") << landed;
  EXPECT_EQ(other->read_until("ok", 10000).value("op", ""), "set");
  // The asker has had the broadcast, and no report while ffmpeg is held.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Each read waits at most 50 ms. A read that ends with no frame gives null, which passes, as do
  // the meters.
  while (std::chrono::steady_clock::now() < until) {
    const Json frame = asker->read_json(50);
    EXPECT_FALSE(frame.is_object() && frame.value("type", "") == "diagnostics")
        << "answered before the decoders did";
  }
  write_file(go, "");
  const Json r = asker->read_until("diagnostics", 20000);
  ::setenv("PATH", saved.c_str(), 1);
  // The capabilities are asked for again once the old PATH is back, and before the assertion that
  // could end the test.
  capabilities(true);
  ASSERT_EQ(r.value("type", ""), "diagnostics");
  EXPECT_EQ(r["capabilities"]["decoders"]["ffmpeg"], "ffmpeg version held-by-the-test");
}
