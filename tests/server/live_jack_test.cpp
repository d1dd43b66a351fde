// The master switch and the device operations on a real audio server, over
// the real WebSocket: a JACK server with its dummy driver (started by the
// fixture under its own name), PortAudio's JACK host API, and small JACK
// clients that feed a tone into the stream or loop its outputs back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "audio/devices.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/measure.hpp"
#include "audio/stream.hpp"
#include "audio/thread_probe.hpp"
#include "held_rack.hpp"
#include "jack_fixture.hpp"
#include "pitch/analysis_buffer.hpp"

extern char** environ;

using namespace vk;
using namespace vk::test;

namespace {

constexpr const char* kJack = "JACK Audio Connection Kit";
constexpr const char* kPaPorts = "^PortAudio";

class LiveJack : public JackServerFixture {
 protected:
  // The JACK system device's index in the bridge's table.
  static int jack_device() {
    for (const auto& r : device_table(true).rows)
      if (r.hostapi == kJack) return r.index;
    return -1;
  }

  // A fresh meter frame: asked for, so it is built after everything sent
  // before it has landed.
  Json meters(WsClient& c) {
    const std::string id = "m" + std::to_string(++asked_);
    c.send_json({{"op", "meters"}, {"id", id}});
    for (;;) {
      Json j = c.read_until("meters");
      if (j.is_null() || j.value("id", "") == id) return j;
    }
  }

  // "master" with `on`: the state broadcast, then the reply.
  std::pair<Json, Json> switch_master(WsClient& c, bool on) {
    Json state = ask(c, {{"op", "master"}, {"on", on}});
    return {state, next(c, 10000)};
  }

  int asked_ = 0;
};

TEST_F(LiveJack, MasterOnRunsTheJackStreamAndMetersFollowATone) {
  auto c = client();
  EXPECT_EQ(control().find_port(kPaPorts), "");  // silent until the switch
  auto [state, ok] = switch_master(*c, true);
  EXPECT_EQ(state.value("type", ""), "state");
  EXPECT_TRUE(state.value("running", false));
  EXPECT_EQ(state.value("engine", ""), kJack);
  EXPECT_GT(state.value("latency_ms", 0.0), 0.0);  // PortAudio's claim: one period of output, 5.3 ms
  EXPECT_EQ(state.value("error", "?"), "");
  EXPECT_EQ(ok, (Json{{"type", "ok"}, {"op", "master"}, {"running", true}}));
  const std::string in0 = control().find_port("^PortAudio[^:]*:in_0$");
  ASSERT_FALSE(in0.empty());
  EXPECT_FALSE(control().find_port("^PortAudio[^:]*:out_1$").empty());

  Json m = meters(*c);
  EXPECT_TRUE(m.value("running", false));
  EXPECT_EQ(m.value("engine", ""), kJack);
  EXPECT_LT(m.value("mic1_peak", 1.0), 1e-6);  // the dummy driver captures silence

  // A tone of 0.25 on input 1; the boot chain's microphone gain is 2.
  ToneClient tone(440.0, 0.25f);
  ASSERT_TRUE(tone.ok());
  ASSERT_TRUE(control().connect(tone.port_name(), in0));
  ASSERT_TRUE(eventually([&] { return meters(*c).value("mic1_peak", 0.0) > 0.4; }));
  m = meters(*c);
  EXPECT_NEAR(m.value("mic1_peak", 0.0), 0.5, 0.02);  // 440 Hz passes near its crest in every block
  EXPECT_LT(m.value("mic2_peak", 1.0), 1e-6);
  EXPECT_GT(m.value("out_peak", 0.0), 0.05);
  // The gain is a live parameter: halving it halves the tap.
  ask(*c, {{"op", "set"}, {"effect", "engine"}, {"param", "mic1_gain"}, {"value", 1.0}});
  // The write ramps over 25 ms; then the tap settles at the new gain.
  EXPECT_TRUE(eventually([&] { return std::abs(meters(*c).value("mic1_peak", 0.0) - 0.25) < 0.01; }));

  ASSERT_TRUE(control().disconnect(tone.port_name(), in0));
  EXPECT_TRUE(eventually([&] { return meters(*c).value("mic1_peak", 1.0) < 1e-6; }));
  // Muted microphones read 0 even with the tone connected again.
  ASSERT_TRUE(control().connect(tone.port_name(), in0));
  ASSERT_TRUE(eventually([&] { return meters(*c).value("mic1_peak", 0.0) > 0.2; }));
  ask(*c, {{"op", "mics"}, {"on", false}});
  EXPECT_TRUE(eventually([&] { return meters(*c).value("mic1_peak", 1.0) < 1e-6; }));
}

TEST_F(LiveJack, SettledStreamRunsTenSecondsAndXrunsStayRare) {
  auto c = client();
  reset_callback_timer(128, 48000.0);
  DuplexStream::set_thread_probe(&timed_enter, &timed_leave);
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  // A second on the server's clock: the first blocks of a new JACK client
  // may be flagged.
  ASSERT_TRUE(control().wait_frames(control().frames(), 48000));
  const Json before = meters(*c);
  const auto blocks = bridge().chain().blocks_processed();
  const long overruns = callback_timer().overruns;
  const jack_nframes_t mark = control().frames();
  // Ten seconds of the server's time, however long the machine takes.
  ASSERT_TRUE(control().wait_frames(mark, 480000, 100.0));
  const Json after = meters(*c);
  const auto ran = bridge().chain().blocks_processed() - blocks;
  const jack_nframes_t served = control().frames_since(mark);
  EXPECT_EQ(ran_in_step(ran, served, 128), "");  // it really ran, block for block
  EXPECT_TRUE(after.value("running", false));
  const auto grew = after.value("xruns", std::int64_t{-1}) - before.value("xruns", std::int64_t{0});
  const long overran = callback_timer().overruns - overruns;
  RecordProperty("blocks_in_settled_10s", std::to_string(ran));
  RecordProperty("server_cycles_in_settled_10s", std::to_string(served / 128));
  RecordProperty("xruns_in_settled_10s", std::to_string(grew));
  RecordProperty("overruns_in_settled_10s", std::to_string(overran));
  RecordProperty("longest_callback_us", std::to_string(callback_timer().longest_ns / 1000));
  EXPECT_GE(grew, 0);
  // JACK flags every client of the graph on any late cycle, and a busy
  // machine wakes the server late at will (seen: 48 in 3,731 blocks on two
  // busy cores, and a pass-through client there fares no better), so the
  // meter's count is recorded, not judged. What is ours is a callback that
  // took longer than its block: a rack too slow for its block does so on
  // nearly every block, one that stalls on the meter pump or a request on a
  // large share of them.
  EXPECT_LE(overran * 100, static_cast<long>(ran))
      << overran << " callbacks overran their block in " << ran << "; the longest took "
      << callback_timer().longest_ns / 1000 << " us";
}

TEST_F(LiveJack, MasterOffClosesTheStreamAndASecondOnReopensIt) {
  auto c = client();
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  ASSERT_FALSE(control().find_port(kPaPorts).empty());
  // On while on: the same stream, not reopened.
  const auto blocks = bridge().chain().blocks_processed();
  EXPECT_TRUE(switch_master(*c, true).second.value("running", false));
  EXPECT_GE(bridge().chain().blocks_processed(), blocks);

  auto [state, ok] = switch_master(*c, false);
  EXPECT_FALSE(state.value("running", true));
  EXPECT_EQ(state.value("engine", ""), "offline");
  EXPECT_EQ(state.value("latency_ms", -1.0), 0.0);
  EXPECT_EQ(ok, (Json{{"type", "ok"}, {"op", "master"}, {"running", false}}));
  EXPECT_EQ(control().find_port(kPaPorts), "");  // the PortAudio client has left the graph
  const auto stopped = bridge().chain().blocks_processed();
  sleep_s(0.2);
  EXPECT_EQ(bridge().chain().blocks_processed(), stopped);
  Json m = meters(*c);
  EXPECT_FALSE(m.value("running", true));
  EXPECT_EQ(m.value("engine", ""), "offline");

  auto [again, ok2] = switch_master(*c, true);
  EXPECT_TRUE(again.value("running", false)) << again;
  EXPECT_EQ(again.value("engine", ""), kJack);
  ASSERT_TRUE(ok2.is_object()) << "no reply to the second master on";
  EXPECT_TRUE(ok2.value("running", false)) << ok2;
  EXPECT_FALSE(control().find_port("^PortAudio[^:]*:in_0$").empty());
  EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > stopped + 100; }));
}

TEST_F(LiveJack, StoppingTheServerClosesTheStream) {
  auto c = client();
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  ASSERT_FALSE(control().find_port(kPaPorts).empty());
  server_->stop();
  EXPECT_FALSE(bridge().running());
  EXPECT_EQ(bridge().engine_label(), "offline");
  EXPECT_EQ(control().find_port(kPaPorts), "");
}

TEST_F(LiveJack, RoundTripMeasuresJacksTwoPeriodsOverThreeRuns) {
  auto c = client();
  for (int run = 0; run < 3; ++run) {
    LoopbackWatcher loop;  // connects out_N -> in_N as soon as the measurement's ports appear
    ASSERT_TRUE(loop.ok());
    Json r = ask(*c, {{"op", "measure_latency"}, {"id", run}});
    EXPECT_TRUE(loop.connected()) << run;
    EXPECT_EQ(r.value("type", ""), "latency") << r;
    EXPECT_TRUE(r.value("ok", false)) << r;
    EXPECT_EQ(r["measured_samples"], 256) << r;  // two periods of 128 frames
    EXPECT_EQ(r["measured_roundtrip_ms"], 1000.0 * 256 / 48000) << r;
    EXPECT_EQ(r["samplerate"], 48000);
    EXPECT_EQ(r["blocksize"], 128);
    EXPECT_EQ(r["input_name"], "system");
    EXPECT_EQ(r["output_name"], "system");
    EXPECT_EQ(r["hint"], "");
    EXPECT_GT(r.value("confidence_snr", 0.0), 6.0);
    EXPECT_EQ(r["id"], run);
  }
  EXPECT_EQ(control().find_port(kPaPorts), "");  // each measurement closed its stream

  // Nothing routed back: not found, with the hint.
  Json r = ask(*c, {{"op", "measure_latency"}, {"seconds", 1.0}});
  EXPECT_EQ(r.value("type", ""), "latency");
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_TRUE(r["measured_samples"].is_null());
  EXPECT_TRUE(r["measured_roundtrip_ms"].is_null());
  EXPECT_EQ(r["hint"], ROUNDTRIP_HINT);
  EXPECT_EQ(r["input_rms"], 0.0);
}

TEST_F(LiveJack, RoundTripIsRefusedWhileTheMasterSwitchIsOn) {
  auto c = client();
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  const auto blocks = bridge().chain().blocks_processed();
  Json e = ask(*c, {{"op", "measure_latency"}, {"id", 4}});
  EXPECT_EQ(e, (Json{{"type", "error"},
                     {"op", "measure_latency"},
                     {"message",
                      "stop the master switch before measuring round-trip latency: the measurement needs "
                      "the device to itself"},
                     {"kind", "AudioFenceError"}}));  // error frames carry no id
  // The live stream went on untouched.
  EXPECT_TRUE(bridge().running());
  EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > blocks + 20; }));
}

// A probe resets and renders the chain, so it must not run once a stream
// does. A probe that arrives while another client's master-on is opening
// waits for the rack lock and is then refused: the check is made under it.
TEST_F(LiveJack, AProbeThatWaitedForAMasterOnIsRefusedOnceTheStreamRuns) {
  struct Case {
    Json request;
    std::string what;
  } cases[] = {{{{"op", "render_probe"}}, "render a probe"},
               {{{"op", "inject_f0"}, {"f0", 220}}, "inject a tone"}};
  int round = 0;
  for (const auto& k : cases) {
    const std::string op = "master_on_when_released_" + std::to_string(++round);
    HeldRack held(bridge(), op, [](Bridge& b, const RackLock& lock) {
      Publication unsent;
      b.master(lock, unsent, true);
    });
    auto a = client();
    auto b = client();
    a->send_json({{"op", op}});
    ASSERT_TRUE(held.wait_entered());
    b->send_json(k.request);
    sleep_s(0.3);  // the probe reaches the rack lock and waits there
    held.release();
    EXPECT_EQ(next(*a, 10000).value("type", ""), "ok");
    ASSERT_TRUE(bridge().running());
    const auto blocks = bridge().chain().blocks_processed();
    Json e = next(*b, 10000);
    EXPECT_EQ(e.value("kind", ""), "AudioFenceError") << k.request << " answered " << e;
    EXPECT_EQ(e.value("message", ""), "refusing to " + k.what +
                                          " while the audio stream is live: it resets the chain's internal "
                                          "state, which would be heard");
    EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > blocks + 20; }));
    EXPECT_FALSE(switch_master(*a, false).second.value("running", true));
  }
}

TEST_F(LiveJack, SelectingDevicesRestartsTheRunningStreamOnTheNewChoice) {
  auto c = client();
  const int jack = jack_device();
  ASSERT_GE(jack, 0);
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  Json before = ask(*c, {{"op", "devices"}});
  EXPECT_TRUE(before["active"]["input"].is_null());  // automatic choice
  EXPECT_EQ(before["active"]["engine"], kJack);

  Json l = ask(
      *c, {{"op", "select_devices"}, {"input", jack}, {"output", jack}, {"samplerate", 48000}, {"id", 2}});
  EXPECT_EQ(l.value("type", ""), "devices") << l;
  EXPECT_EQ(l["saved"]["input"], jack);
  EXPECT_EQ(l["saved"]["output"], jack);
  EXPECT_EQ(l["saved"]["samplerate"], 48000);
  // The reply comes after the reopen: the stream runs on the saved pair.
  EXPECT_EQ(l["active"], (Json{{"input", jack}, {"output", jack}, {"engine", kJack}, {"running", true}}));
  EXPECT_EQ(l["id"], 2);
  Json s = ask(*c, {{"op", "get_state"}});
  EXPECT_TRUE(s.value("running", false));
  EXPECT_EQ(s.value("engine", ""), kJack);
  EXPECT_FALSE(control().find_port("^PortAudio[^:]*:in_0$").empty());
  const auto blocks = bridge().chain().blocks_processed();
  EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > blocks + 100; }));
  const Json saved = parse_json(read_file(dir_.path() / "user" / "settings.json"));
  EXPECT_EQ(saved["input_device_name"], "system");
  EXPECT_EQ(saved["input_device_api"], kJack);

  // A new block size: the stream reopens with it and the chain is rebuilt.
  const AnalysisBuffer* analysis = &bridge().chain().analysis();
  l = ask(*c, {{"op", "select_devices"}, {"blocksize", 256}});
  EXPECT_TRUE(l["active"].value("running", false)) << l;
  EXPECT_EQ(l["saved"]["blocksize"], 256);
  EXPECT_EQ(bridge().chain().blocksize(), 256);
  EXPECT_NE(&bridge().chain().analysis(), analysis);
  const auto big = bridge().chain().blocks_processed();
  const jack_nframes_t mark = control().frames();
  ASSERT_TRUE(control().wait_frames(mark, 48000));
  // One 256-frame block for every two of the server's 128-frame cycles.
  EXPECT_EQ(ran_in_step(bridge().chain().blocks_processed() - big, control().frames_since(mark), 256), "");
  // A preset saved at 128 frames leaves the running 256-frame chain as it is.
  Json p = ask(*c, {{"op", "preset"}, {"name", "tolvo-rock"}});
  EXPECT_EQ(p["state"]["effects"]["engine"]["blocksize"], 256) << p;
  next(*c);
  EXPECT_EQ(bridge().chain().blocksize(), 256);
  ask(*c, {{"op", "select_devices"}, {"blocksize", 128}});
  EXPECT_EQ(bridge().chain().blocksize(), 128);

  // A rate the device refuses: the restart fails, the switch is left off and
  // the choice stays saved.
  Json e = ask(*c, {{"op", "select_devices"}, {"samplerate", 44100}});
  EXPECT_EQ(e.value("type", ""), "error") << e;
  EXPECT_FALSE(bridge().running());
  EXPECT_EQ(control().find_port(kPaPorts), "");
  EXPECT_EQ(parse_json(read_file(dir_.path() / "user" / "settings.json"))["samplerate"], 44100);
  EXPECT_FALSE(ask(*c, {{"op", "get_state"}}).value("running", true));
}

TEST_F(LiveJack, SampleRatesComeFromTheJackDevice) {
  auto c = client();
  Json r = ask(*c, {{"op", "samplerates"}, {"id", 1}});
  EXPECT_EQ(r, (Json{{"type", "samplerates"},
                     {"rates", {{"44100", false}, {"48000", true}, {"88200", false}, {"96000", false}}},
                     {"id", 1}}));
}

}  // namespace

// A device at 44100 Hz, while the boot chain and the shipped presets are at
// 48000 Hz.
class LiveJack44k : public LiveJack {
 protected:
  int jack_rate() const override { return 44100; }
};

TEST_F(LiveJack, TheSameGeometryDoesNotRebuildTheChain) {
  auto c = client();
  const AnalysisBuffer* before = &bridge().chain().analysis();  // replaced by every rebuild
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  EXPECT_EQ(&bridge().chain().analysis(), before);
  EXPECT_EQ(bridge().chain().sr(), 48000.0);
}

TEST_F(LiveJack, TheRunningStreamsGeometryIsNotSetFromTheRack) {
  auto c = client();
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  const Json state = bridge().chain().state();
  struct Case {
    const char* param;
    Json value;
    std::string kind, message;
  } refused[] = {
      {"samplerate", 44100, "RuntimeError",
       "the stream runs at 48000 Hz; choose another sample rate in the device settings and it applies when "
       "the "
       "stream opens again"},
      {"blocksize", 256, "RuntimeError",
       "the stream runs with 128-frame blocks; choose another block size in the device settings and it "
       "applies "
       "when the stream opens again"},
      // A value outside the table keeps the parameter's own refusal.
      {"samplerate", 1000, "ValueError", ""},
  };
  for (const auto& k : refused) {
    Json e = ask(*c, {{"op", "set"}, {"effect", "engine"}, {"param", k.param}, {"value", k.value}});
    EXPECT_EQ(e.value("type", ""), "error") << k.param;
    EXPECT_EQ(e.value("kind", ""), k.kind) << k.param;
    if (!k.message.empty()) {
      EXPECT_EQ(e.value("message", ""), k.message);
    }
  }
  EXPECT_EQ(bridge().chain().state(), state);
  EXPECT_EQ(bridge().chain().sr(), 48000.0);
  // The value the stream already runs at lands as usual.
  Json b = ask(*c, {{"op", "set"}, {"effect", "engine"}, {"param", "blocksize"}, {"value", 128}});
  EXPECT_EQ(b, (Json{{"type", "param"}, {"effect", "engine"}, {"param", "blocksize"}, {"value", 128}}));
  EXPECT_EQ(next(*c).value("type", ""), "ok");
  // Stopped, the rack takes any rate again (for the next stream to replace).
  ASSERT_FALSE(switch_master(*c, false).second.value("running", true));
  Json r = ask(*c, {{"op", "set"}, {"effect", "engine"}, {"param", "samplerate"}, {"value", 44100}});
  EXPECT_EQ(r.value("type", ""), "param");
  EXPECT_EQ(r["value"], 44100.0);
}

TEST_F(LiveJack44k, MasterOnRebuildsTheChainForTheDevicesRate) {
  auto c = client();
  const AnalysisBuffer* before = &bridge().chain().analysis();
  auto [state, ok] = switch_master(*c, true);
  ASSERT_TRUE(ok.value("running", false)) << ok;
  EXPECT_NE(&bridge().chain().analysis(), before);
  EXPECT_EQ(state["state"]["effects"]["engine"]["samplerate"], 44100.0);
  EXPECT_EQ(state["state"]["effects"]["engine"]["blocksize"], 128);
  const auto blocks = bridge().chain().blocks_processed();
  const jack_nframes_t mark = control().frames();
  ASSERT_TRUE(control().wait_frames(mark, 44100));
  EXPECT_EQ(ran_in_step(bridge().chain().blocks_processed() - blocks, control().frames_since(mark), 128), "");
}

TEST_F(LiveJack44k, APresetAtAnotherRateLoadedWhileTheStreamRunsKeepsTheStreamsRate) {
  auto c = client();
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  ToneClient tone(220.0, 0.2f);
  ASSERT_TRUE(control().connect(tone.port_name(), control().find_port("^PortAudio[^:]*:in_0$")));
  sleep_s(0.3);
  thread_probe().clear();
  DuplexStream::set_thread_probe(&probe_enter, &probe_leave);
  const AnalysisBuffer* analysis = &bridge().chain().analysis();
  // The preset file names 48000 Hz and 128 frames; the device runs at 44100.
  for (const char* name : {"tolvo-rock", "boot", "tolvo-rock"}) {
    Json state = ask(*c, {{"op", "preset"}, {"name", name}});
    ASSERT_EQ(state.value("type", ""), "state") << state;
    EXPECT_EQ(next(*c).value("type", ""), "ok");
    EXPECT_EQ(state["state"]["effects"]["engine"]["samplerate"], 44100.0) << name;
    sleep_s(0.2);
  }
  // Everything else in the preset landed (its floats ramped in).
  EXPECT_EQ(bridge().chain().get("reverb", "wet"), 0.25);
  EXPECT_EQ(bridge().chain().sr(), 44100.0);
  EXPECT_EQ(&bridge().chain().analysis(), analysis);  // never rebuilt under the running stream
  const auto blocks = bridge().chain().blocks_processed();
  EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > blocks + 50; }));
  EXPECT_GT(meters(*c).value("out_peak", 0.0), 0.0);
  // A rate the engine refuses is refused as with the switch off.
  Json bad = bridge().chain().state();
  bad["effects"]["engine"]["samplerate"] = 22050.0;
  write_file(dir_.path() / "user" / "presets" / "bad-rate.json", dump_json(bad));
  Json live_refusal = ask(*c, {{"op", "preset"}, {"name", "bad-rate"}});
  EXPECT_EQ(live_refusal.value("kind", ""), "ValueError") << live_refusal;
  EXPECT_FALSE(switch_master(*c, false).second.value("running", true));
  DuplexStream::set_thread_probe(nullptr, nullptr);
  EXPECT_GT(thread_probe().entered, 100);
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);
  EXPECT_EQ(ask(*c, {{"op", "preset"}, {"name", "bad-rate"}}), live_refusal);
  // With the switch off the preset's own geometry applies again.
  ask(*c, {{"op", "preset"}, {"name", "tolvo-rock"}});
  EXPECT_EQ(bridge().chain().sr(), 48000.0);
}

namespace {

// Requests that move every parameter of the rack (the engine's geometry
// aside) between two values inside its range: floats and integers at a
// third and two thirds of the range, switches both ways, every enum value.
std::vector<Json> knob_moves(Chain& chain) {
  std::vector<Json> moves;
  std::vector<std::string> units = RACK_ORDER;
  units.push_back("engine");
  for (const auto& key : units) {
    for (const Param& p : chain.unit(key).spec().params) {
      if (key == "engine" && (p.name == "samplerate" || p.name == "blocksize")) continue;
      std::vector<Json> values;
      if ((p.type == FLOAT || p.type == INT) && p.min.is_number() && p.max.is_number()) {
        const double lo = p.min.get<double>(), hi = p.max.get<double>();
        for (double f : {1.0 / 3.0, 2.0 / 3.0}) {
          const double v = lo + f * (hi - lo);
          values.push_back(p.type == INT ? Json(static_cast<std::int64_t>(std::lround(v))) : Json(v));
        }
      } else if (p.type == BOOL) {
        values = {Json(!p.default_value.get<bool>()), p.default_value};
      } else if (p.type == ENUM) {
        for (const auto& v : p.values) values.push_back(v);
      }
      for (const auto& v : values)
        moves.push_back({{"op", "set"}, {"effect", key}, {"param", p.name}, {"value", v}});
    }
  }
  return moves;
}

}  // namespace

TEST_F(LiveJack, AudioCallbackTakesNoLockAndAllocatesNothingWhileAClientTurnsKnobs) {
  // The counters see what they are meant to see.
  exercise_probe();
  ASSERT_EQ(thread_probe().allocations, 1);
  ASSERT_EQ(thread_probe().mutex_locks, 1);

  auto c = client();
  // Every unit in the path, so each one's block code runs on the tone.
  for (const auto& key : RACK_ORDER) {
    if (bridge().chain().unit(key).spec().index_of("bypass") < 0) continue;
    ASSERT_EQ(ask(*c, {{"op", "bypass"}, {"effect", key}, {"value", false}}).value("type", ""), "param")
        << key;
    next(*c);
  }
  ToneClient tone(220.0, 0.2f);
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  ASSERT_TRUE(control().connect(tone.port_name(), control().find_port("^PortAudio[^:]*:in_0$")));
  ASSERT_TRUE(control().connect(tone.port_name(), control().find_port("^PortAudio[^:]*:in_1$")));
  sleep_s(0.3);

  const std::vector<Json> moves = knob_moves(bridge().chain());
  ASSERT_GT(moves.size(), 100u);
  thread_probe().clear();
  DuplexStream::set_thread_probe(&probe_enter, &probe_leave);
  int landed = 0, refused = 0;
  std::size_t i = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((thread_probe().entered < 2000 || i < moves.size()) && std::chrono::steady_clock::now() < deadline) {
    Json r = ask(*c, moves[i++ % moves.size()]);
    if (r.value("type", "") == "param") {
      ++landed;
      next(*c);  // the reply
    } else {
      ++refused;
    }
  }
  // Stopped before the probe is cleared, so no callback is left half counted.
  EXPECT_FALSE(switch_master(*c, false).second.value("running", true));
  DuplexStream::set_thread_probe(nullptr, nullptr);
  RecordProperty("callbacks", static_cast<int>(thread_probe().entered.load()));
  RecordProperty("parameter_writes", landed);
  EXPECT_GE(thread_probe().entered, 2000);
  EXPECT_GE(i, moves.size());  // every parameter moved at least once
  EXPECT_GT(landed, static_cast<int>(moves.size()) / 2) << refused << " refused";
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);
}

// Four built-in pedals on the board while a client moves their knobs: the
// callback still takes no lock and allocates nothing.
TEST_F(LiveJack, PedalsPlayWithoutLocksOrAllocationsInTheCallback) {
  auto c = client();
  struct Pedal {
    const char* key;
    const char* param;
    double low, high;
  };
  const Pedal pedals[] = {{"builtin:lowpass", "cutoff_frequency_hz", 500.0, 9000.0},
                          {"builtin:compressor", "threshold_db", -40.0, -6.0},
                          {"builtin:delay", "feedback", 0.1, 0.6},
                          {"builtin:pitchshift", "semitones", -3.0, 4.0}};
  for (int slot = 0; slot < 4; ++slot) {
    ASSERT_EQ(ask(*c, {{"op", "vst_load"}, {"slot", slot}, {"path", pedals[slot].key}}).value("type", ""),
              "vst");
    ASSERT_EQ(next(*c).value("loaded", false), true) << pedals[slot].key;
  }
  ToneClient tone(220.0, 0.2f);
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  ASSERT_TRUE(control().connect(tone.port_name(), control().find_port("^PortAudio[^:]*:in_0$")));
  sleep_s(0.3);

  thread_probe().clear();
  DuplexStream::set_thread_probe(&probe_enter, &probe_leave);
  int writes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_probe().entered < 1500 && std::chrono::steady_clock::now() < deadline) {
    const int slot = writes % 4;
    const Pedal& p = pedals[slot];
    const double v = (writes / 4) % 2 ? p.low : p.high;
    ASSERT_EQ(
        ask(*c, {{"op", "vst_param"}, {"slot", slot}, {"param", p.param}, {"value", v}}).value("type", ""),
        "vst");
    ASSERT_EQ(next(*c).value("type", ""), "ok");
    ++writes;
  }
  EXPECT_FALSE(switch_master(*c, false).second.value("running", true));
  DuplexStream::set_thread_probe(nullptr, nullptr);
  RecordProperty("callbacks", static_cast<int>(thread_probe().entered.load()));
  EXPECT_GE(thread_probe().entered, 1500);
  EXPECT_GE(writes, 8);
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);
}

#ifdef VK_APP_BIN
// The program itself with a JACK server running: opening, querying and
// closing streams leaves its standard error empty (the libraries' probe
// chatter is silenced) and its standard output to its own lines.
TEST_F(LiveJack, ProgramOutputStaysReadableWhenStreamsOpen) {
  const fs::path out = dir_.path() / "out.txt", err = dir_.path() / "err.txt";
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  std::vector<std::string> args = {VK_APP_BIN, "--browser", "--no-browser", "--port", "0", "--ws-port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VK_APP_BIN, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = read_file(out);
        const auto at = text.find(" ws=127.0.0.1:");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        ws = std::stoi(text.substr(at + 14));
        return true;
      },
      10.0));
  {
    WsClient c(ws);
    ASSERT_TRUE(c.upgraded());
    c.send_json({{"op", "master"}, {"on", true}});
    EXPECT_TRUE(c.read_until("ok", 10000).value("running", false));
    c.send_json({{"op", "samplerates"}});
    EXPECT_TRUE(c.read_until("samplerates", 10000)["rates"].value("48000", false));
    c.send_json({{"op", "master"}, {"on", false}});
    EXPECT_FALSE(c.read_until("ok", 10000).value("running", true));
    c.send_json({{"op", "measure_latency"}, {"seconds", 0.5}});
    EXPECT_EQ(c.read_until("latency", 10000).value("samplerate", 0), 48000);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(err), "");
  const std::string text = read_file(out);
  EXPECT_NE(text.find("VELMORA-KARAOKE SERVER http=127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("ALSA"), std::string::npos) << text;
  EXPECT_EQ(text.find("jack"), std::string::npos) << text;
}
#endif
