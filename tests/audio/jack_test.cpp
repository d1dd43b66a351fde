// Tests on a real audio server: a JACK server with its dummy driver, started
// and stopped by the fixture; PortAudio's JACK host API opens real streams on
// it and the callbacks run on JACK's process thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/measure.hpp"
#include "audio/thread_probe.hpp"
#include "base/error.hpp"
#include "base/repr.hpp"
#include "library_calls.hpp"

using namespace vk;
using namespace vk::test;

namespace {

constexpr const char* kJack = "JACK Audio Connection Kit";

class Jack : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(OFFLINE_ENV);
    ASSERT_TRUE(server_.start()) << "jackd -d dummy did not start:\n" << server_.log();
    // Enumerate with the server running, until PortAudio's JACK host API has
    // connected to it.
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
      for (const auto& r : device_table(true, true).rows) seen = seen || r.hostapi == kJack;
      if (!seen) sleep_s(0.1);
    }
    ASSERT_TRUE(seen) << "PortAudio does not see the JACK server";
  }
  void TearDown() override {
    DuplexStream::set_thread_probe(nullptr, nullptr);
    server_.stop();
    ::setenv(OFFLINE_ENV, "1", 1);
  }

  static OpenOptions live() {
    OpenOptions o;
    o.allow_audio = true;
    return o;
  }

  JackServer server_;
};

// Per-block input peaks and xruns, kept as single atomic values.
struct Meter {
  std::atomic<float> peak0{0.0f}, peak1{0.0f};
  std::atomic<long> blocks{0}, xruns{0};
  std::atomic<int> frames{0};

  void block(Block in, MutBlock out, const StreamTime&, StreamStatus status) noexcept {
    if (status) xruns.fetch_add(1, std::memory_order_relaxed);
    float p0 = 0.0f, p1 = 0.0f;
    for (int i = 0; i < in.frames; ++i) {
      p0 = std::max(p0, std::fabs(in.at(i, 0)));
      p1 = std::max(p1, std::fabs(in.at(i, 1)));
    }
    peak0.store(p0, std::memory_order_relaxed);
    peak1.store(p1, std::memory_order_relaxed);
    frames.store(in.frames, std::memory_order_relaxed);
    blocks.fetch_add(1, std::memory_order_relaxed);
  }
};

// Waits (up to a generous 10 s) until the stream has run `n` blocks.
bool eventually_blocks(const Meter& m, long n) {
  for (int i = 0; i < 1000 && m.blocks.load() < n; ++i) sleep_s(0.01);
  return m.blocks.load() >= n;
}

}  // namespace

TEST_F(Jack, DeviceTableListsTheJackSystemDevice) {
  DeviceTable t = device_table();
  auto it = std::find_if(t.rows.begin(), t.rows.end(), [](const DeviceRow& r) { return r.hostapi == kJack; });
  ASSERT_NE(it, t.rows.end());
  EXPECT_EQ(it->name, "system");
  EXPECT_EQ(it->max_input_channels, 2);
  EXPECT_EQ(it->max_output_channels, 2);
  EXPECT_EQ(it->default_samplerate, 48000.0);
  auto lines = device_listing_lines();
  std::string want = device_listing_line({it->index, "system", kJack, 2, 2});
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
}

TEST_F(Jack, StreamRunsEveryBlockAndItsInputFollowsATone) {
  Meter meter;
  OpenedStream s = open_stream(AudioCallback::bind<&Meter::block>(&meter), live());
  EXPECT_EQ(s.label, kJack);
  EXPECT_EQ(s.samplerate, 48000);
  EXPECT_GT(s.probe_latency_ms, 0.0);
  EXPECT_EQ(meter.blocks, 0);  // returned unstarted
  JackClient clock("vk-clock");
  ASSERT_TRUE(clock.ok());
  reset_callback_timer(128, 48000.0);
  DuplexStream::set_thread_probe(&timed_enter, &timed_leave);
  s.stream->start();
  // Half a second on the server's clock: the first blocks of a new client
  // may be flagged.
  ASSERT_TRUE(clock.wait_frames(clock.frames(), 24000));
  const long settled_xruns = meter.xruns, settled_overruns = callback_timer().overruns, b0 = meter.blocks;
  const jack_nframes_t f0 = clock.frames();
  // One second of the server's time, however long the machine takes for it.
  ASSERT_TRUE(clock.wait_frames(f0, 48000));
  const long ran = meter.blocks - b0;
  const jack_nframes_t served = clock.frames_since(f0);
  EXPECT_EQ(ran_in_step(ran, served, 128), "");  // one block per JACK cycle
  RecordProperty("server_cycles_in_settled_second", static_cast<int>(served / 128));
  EXPECT_EQ(meter.frames, 128);
  // A callback too slow for its block overruns on nearly every block; one
  // late now and then is the machine's (a virtual CPU taken away mid-block).
  // JACK's own xrun flags also count every cycle the server woke late for,
  // which a busy machine does at will: recorded, not judged.
  const long overran = callback_timer().overruns - settled_overruns;
  RecordProperty("blocks_in_settled_second", static_cast<int>(ran));
  RecordProperty("xruns_in_settled_second", static_cast<int>(meter.xruns - settled_xruns));
  RecordProperty("overruns_in_settled_second", static_cast<int>(overran));
  RecordProperty("longest_callback_us", static_cast<int>(callback_timer().longest_ns / 1000));
  EXPECT_LT(overran * 20, ran) << overran << " callbacks overran their block in " << ran;
  EXPECT_LT(meter.peak0, 1e-6f);  // the dummy driver's capture is silent

  ToneClient tone(440.0, 0.5f);
  ASSERT_TRUE(tone.ok());
  JackClient control("vk-control");
  std::string in0 = control.find_port("^PortAudio[^:]*:in_0$");
  ASSERT_FALSE(in0.empty());
  ASSERT_TRUE(control.connect(tone.port_name(), in0));
  // 440 Hz over 128 frames always passes near its crest.
  EXPECT_TRUE(eventually([&] { return std::fabs(meter.peak0 - 0.5f) <= 0.02f; }, 30.0, 0.01)) << meter.peak0;
  EXPECT_LT(meter.peak1, 1e-6f);
  ASSERT_TRUE(control.disconnect(tone.port_name(), in0));
  EXPECT_TRUE(eventually([&] { return meter.peak0 < 1e-6f; }, 30.0, 0.01)) << meter.peak0;

  s.stream->stop();
  long stopped = meter.blocks;
  sleep_s(0.1);
  EXPECT_EQ(meter.blocks, stopped);
  s.stream->close();
}

TEST_F(Jack, RoundTripMeasuresJacksRoundTripOverThreeRuns) {
  for (int run = 0; run < 3; ++run) {
    LoopbackWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    RoundTripOptions o;
    o.allow_audio = true;
    RoundTripResult r = measure_roundtrip(o);
    EXPECT_TRUE(watcher.connected()) << run;
    EXPECT_TRUE(r.ok) << run << " snr=" << r.confidence_snr;
    ASSERT_TRUE(r.measured_samples.has_value()) << run;
    EXPECT_EQ(*r.measured_samples, 256) << run;  // two periods of 128 frames
    EXPECT_DOUBLE_EQ(*r.measured_roundtrip_ms, 1000.0 * 256 / 48000);
    EXPECT_EQ(r.samplerate, 48000);
    EXPECT_EQ(r.blocksize, 128);
    EXPECT_EQ(r.input_name, "system");
    EXPECT_EQ(r.hint, "");
    EXPECT_GT(r.confidence_snr, 6.0);
  }
}

TEST_F(Jack, RoundTripWithNothingConnectedReportsTheHint) {
  RoundTripOptions o;
  o.allow_audio = true;
  o.seconds = 1.0;
  RoundTripResult r = measure_roundtrip(o);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.measured_samples.has_value());
  EXPECT_FALSE(r.measured_roundtrip_ms.has_value());
  EXPECT_EQ(r.hint, ROUNDTRIP_HINT);
  EXPECT_EQ(r.input_rms, 0.0);
  EXPECT_GT(r.reported_latency_ms, 0.0);
}

namespace {
// A simple processing function: gain and a soft clip, channel by channel.
struct Gain {
  std::atomic<float> gain{0.5f};
  void block(Block in, MutBlock out, const StreamTime&, StreamStatus) noexcept {
    float g = gain.load(std::memory_order_relaxed);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < in.frames; ++i) out.at(i, c) = std::tanh(g * in.at(i, c));
  }
};
}  // namespace

TEST_F(Jack, CallbackTakesNoLockAndAllocatesNothing) {
  // The counters see what they are meant to see.
  exercise_probe();
  ASSERT_EQ(thread_probe().allocations, 1);
  ASSERT_EQ(thread_probe().mutex_locks, 1);
  thread_probe().clear();

  Gain gain;
  OpenedStream s = open_stream(AudioCallback::bind<&Gain::block>(&gain), live());
  DuplexStream::set_thread_probe(&probe_enter, &probe_leave);
  s.stream->start();
  ToneClient tone(220.0, 0.3f);
  JackClient control("vk-control");
  control.connect(tone.port_name(), control.find_port("^PortAudio[^:]*:in_0$"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_probe().entered < 2000 && std::chrono::steady_clock::now() < deadline) {
    gain.gain = gain.gain < 0.6f ? 0.7f : 0.5f;  // parameter writes from another thread
    sleep_s(0.01);
  }
  s.stream->stop();
  DuplexStream::set_thread_probe(nullptr, nullptr);
  s.stream->close();
  EXPECT_GE(thread_probe().entered, 2000);
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);
}

namespace {
// The server's frame clock for the callback timer's stamps (a hook takes no
// argument).
JackClient* g_clock = nullptr;
unsigned server_frames() { return g_clock->frames(); }
}  // namespace

TEST_F(Jack, ExistenceCheckRunsWithSilentOutput) {
  JackClient clock("vk-clock");
  ASSERT_TRUE(clock.ok());
  g_clock = &clock;
  reset_callback_timer(128, 48000.0, &server_frames);
  DuplexStream::set_thread_probe(&timed_enter, &timed_leave);
  std::vector<std::string> lines;
  ExistenceOptions o;
  o.allow_audio = true;
  o.seconds = 1.0;
  ExistenceResult r = existence_check(o, [&](const std::string& l) { lines.push_back(l); });
  DuplexStream::set_thread_probe(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0].rfind("engine=JACK Audio Connection Kit samplerate=48000 blocksize=128 latency in+out ~", 0),
      0u)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");
  EXPECT_EQ(lines[1], "closed after 1.0s: blocks=" + std::to_string(r.blocks) +
                          " xruns=" + std::to_string(r.xruns) + " out_peak=0.000000");
  // The blocks it counts are the callbacks that ran, in step with the
  // server from the first to the last, over most of the server's second (a
  // quarter at least: a busy machine slows the server behind wall time, seen
  // down to three quarters of it, while a check that ends early is done in a
  // tenth).
  EXPECT_EQ(r.blocks, callback_timer().timed);
  const unsigned span = callback_timer().last_stamp - callback_timer().first_stamp;
  EXPECT_EQ(ran_in_step(r.blocks, span + 128, 128), "");
  EXPECT_GE(span, 12000u) << r.blocks << " blocks";
  RecordProperty("server_frames_of_the_check", static_cast<int>(span));
  EXPECT_EQ(r.out_peak, 0.0);
  EXPECT_EQ(r.engine, kJack);
  g_clock = nullptr;
}

TEST_F(Jack, SampleRatesComeFromTheRealDevice) {
  auto rates = supported_samplerates({}, {}, true, true);
  std::vector<std::pair<int, bool>> want = {{44100, false}, {48000, true}, {88200, false}, {96000, false}};
  EXPECT_EQ(rates, want);
}

TEST_F(Jack, OfflineRefusesEveryStreamWhileTheServerRuns) {
  ::setenv(OFFLINE_ENV, "1", 1);
  Meter meter;
  EXPECT_THROW(open_stream(AudioCallback::bind<&Meter::block>(&meter), live()), AudioFenceError);
  RoundTripOptions o;
  o.allow_audio = true;
  EXPECT_THROW(measure_roundtrip(o), AudioFenceError);
  JackClient control("vk-control");
  EXPECT_EQ(control.find_port("^PortAudio"), "");  // no stream ever registered a port
  EXPECT_EQ(meter.blocks, 0);
}

TEST_F(Jack, AStreamStopsWithoutDrainingAndRestarts) {
  Meter meter;
  OpenedStream s = open_stream(AudioCallback::bind<&Meter::block>(&meter), live());
  s.stream->start();
  ASSERT_TRUE(eventually_blocks(meter, 20));
  s.stream->stop();
  EXPECT_FALSE(s.stream->active());
  const long after_stop = meter.blocks.load();
  sleep_s(0.1);
  EXPECT_EQ(meter.blocks.load(), after_stop);  // nothing runs once stopped
  // A stopped stream starts again, and closing a running one stops it first.
  s.stream->start();
  ASSERT_TRUE(eventually_blocks(meter, after_stop + 20));
  s.stream->close();
  EXPECT_FALSE(s.stream->active());
  JackClient control("vk-control");
  EXPECT_EQ(control.find_port("^PortAudio"), "");  // closed: the client has left the graph
}

TEST_F(Jack, AMeasurementReadsAndOpensUnderOneInitialisation) {
  library_calls().clear();
  RoundTripOptions o;
  o.allow_audio = true;
  o.seconds = 0.3;
  RoundTripResult r = measure_roundtrip(o);
  EXPECT_EQ(r.input_name, "system");
  EXPECT_EQ(library_calls().initialize, 1);  // the table it resolved is the one it opened
}

// The engines are probed in the initialisation that enumerated them, and the
// live stream has one of its own: two initialisations in all.
TEST_F(Jack, AnOpenProbesInTheEnumeratingInitialisationAndOpensInItsOwn) {
  library_calls().clear();
  Meter meter;
  OpenedStream s = open_stream(AudioCallback::bind<&Meter::block>(&meter), live());
  EXPECT_EQ(library_calls().initialize, 2);
  EXPECT_EQ(library_calls().open_stream, 2);  // one probe, the live stream
  JackClient control("vk-control");
  EXPECT_NE(control.find_port("^PortAudio[^:]*:in_0$"), "");
  s.stream->close();
}

// libjack fails now and then to open a client under the name of one the
// process closed moments before, and PortAudio then initialises without its
// JACK host API ("Invalid device", "PortAudio reported no audio devices at
// all"). Every initialisation opens its client under a name of its own.
TEST_F(Jack, EveryInitialisationOpensAJackClientOfItsOwn) {
  JackClient control("vk-control");
  ASSERT_TRUE(control.ok());
  Meter meter;
  std::set<std::string> clients;
  for (int run = 0; run < 3; ++run) {
    OpenedStream s = open_stream(AudioCallback::bind<&Meter::block>(&meter), live());
    const std::string in0 = control.find_port("^PortAudio[^:]*:in_0$");
    ASSERT_FALSE(in0.empty()) << run;  // each stream's own initialisation numbers its ports from 0
    clients.insert(in0.substr(0, in0.find(':')));
    s.stream.reset();
    EXPECT_EQ(control.find_port("^PortAudio"), "") << run;
  }
  EXPECT_EQ(clients.size(), 3u);
}

// PortAudio's ALSA host API opens every PCM of ALSA's configuration while it
// initialises, ALSA's JACK plugin among them, and that plugin opens a JACK
// client of its own each time (a probe was seen waiting for ever inside it).
// The JACK host API reaches the same server directly, so an initialisation
// registers PortAudio's own client and no other.
TEST_F(Jack, AnInitialisationRegistersOnlyPortAudiosOwnJackClient) {
  ClientWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(enumerate_devices(true).rows.empty()) << i;
  // A client registered after the initialisations: once it is reported,
  // every registration before it has been too.
  JackClient marker("vk-marker");
  ASSERT_TRUE(marker.ok());
  auto has = [&](const std::string& name) {
    auto r = watcher.registered();
    return std::find(r.begin(), r.end(), name) != r.end();
  };
  ASSERT_TRUE(eventually([&] { return has("vk-marker"); }));
  int portaudio = 0;
  std::vector<std::string> others;
  for (const auto& c : watcher.registered()) {
    if (c.rfind("PortAudio", 0) == 0)
      ++portaudio;
    else if (c != "vk-marker")
      others.push_back(c);
  }
  EXPECT_EQ(portaudio, 3);
  EXPECT_EQ(others, std::vector<std::string>{});
}

namespace {
EngineChoice probed_choice() {
  ProbeOptions p;
  p.allow_audio = true;
  p.samplerate = 48000;
  return find_devices(p);
}
}  // namespace

// The live stream opens in an initialisation of its own, where PortAudio may
// number the devices differently from the enumeration the engines were probed
// in (a device plugged in between, another host API that came up): the chosen
// devices are found there by name and host API, not by their old numbers.
TEST_F(Jack, TheLiveStreamFindsTheChosenDevicesByNameAndHostApi) {
  EngineChoice choice = probed_choice();
  ASSERT_EQ(choice.label, kJack);
  EXPECT_EQ(choice.input_name, "system");
  EXPECT_EQ(choice.input_hostapi, kJack);
  EXPECT_EQ(choice.output_name, "system");
  EXPECT_EQ(choice.output_hostapi, kJack);
  choice.input += 3;  // numbered so in the probing enumeration
  choice.output += 3;
  Meter meter;
  auto stream = open_choice(choice, 48000, 128, AudioCallback::bind<&Meter::block>(&meter), true);
  JackClient control("vk-control");
  EXPECT_NE(control.find_port("^PortAudio[^:]*:in_0$"), "");
  stream->start();
  EXPECT_TRUE(eventually_blocks(meter, 20));
  stream->close();
}

// Every failure of the live open, the library's own and a chosen device that
// is not there any more, is the engine failure that names the devices, what
// was tried and why they were chosen; never a bare library message.
TEST_F(Jack, AFailedLiveOpenNamesTheDevicesAndWhatWasTried) {
  const EngineChoice probed = probed_choice();
  const std::string in = std::to_string(probed.input), out = std::to_string(probed.output);
  const Json& note = probed.resolved.note;
  const std::string resolved = ". Resolved input=" + std::to_string(probed.resolved.input) +
                               " ('system') via " + note["input"].get<std::string>() +
                               ", output=" + std::to_string(probed.resolved.output) + " ('system') via " +
                               note["output"].get<std::string>() + ".";
  auto failure = [&](const std::string& why) {
    return "could not open any audio engine. Tried: [('" + std::string(kJack) + "', " +
           repr_str("failed: " + why) + ")]" + resolved;
  };
  struct Case {
    const char* what;
    std::function<void(EngineChoice&, int&)> change;
    std::string message;
  } cases[] = {
      {"a rate the server does not run", [](EngineChoice&, int& rate) { rate = 44100; },
       failure("Invalid sample rate")},
      {"the same name under another host API",
       [](EngineChoice& c, int&) { c.input_hostapi = c.output_hostapi = "ALSA"; },
       failure("no audio device with index " + in + "; available: [(" + in + ", 'system')]")},
      {"an output under another name", [](EngineChoice& c, int&) { c.output_name = "Headset"; },
       failure("no audio device with index " + out + "; available: [(" + out + ", 'system')]")},
  };
  for (const auto& k : cases) {
    EngineChoice choice = probed;
    int rate = 48000;
    k.change(choice, rate);
    Meter meter;
    try {
      open_choice(choice, rate, 128, AudioCallback::bind<&Meter::block>(&meter), true);
      ADD_FAILURE() << k.what << ": opened";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), k.message) << k.what;
    }
  }
  // The server has gone since the probe: PortAudio lists nothing at all.
  server_.stop();
  Meter meter;
  try {
    open_choice(probed, 48000, 128, AudioCallback::bind<&Meter::block>(&meter), true);
    ADD_FAILURE() << "opened without a server";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), failure("PortAudio reported no audio devices at all"));
  }
}
