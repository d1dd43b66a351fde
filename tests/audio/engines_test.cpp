/*
 * Checks how a resolved microphone and speaker become a list of engine candidates, how probing
 * picks one by latency, and which sample rate the stream then gets. The probing test replaces the
 * driver with fake_open, which reads its latencies from g_latency and logs each attempt in
 * g_opened. Two further tests run find_devices from end to end: they unset the offline variable
 * and install a Windows device table first, then undo both so that later tests start fenced and
 * with the normal enumerator.
 */
#include "audio/engines.hpp"

#include <gtest/gtest.h>

#include <map>

#include "audio/fence.hpp"
#include "base/error.hpp"
#include "device_tables.hpp"

using namespace vk;
using namespace vk::test;

namespace {

std::vector<std::string> labels(const std::vector<EngineCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.label);
  return out;
}

// allow_audio keeps its default here because these options are only handed to engine_candidates;
// the tests that call find_devices build their own and set it.
ProbeOptions options(std::optional<std::string> force = std::nullopt, bool exclusive = false,
                     bool enable_asio = true) {
  ProbeOptions o;
  o.force = force;
  o.exclusive = exclusive;
  o.enable_asio = enable_asio;
  return o;
}

// A fake driver: each label opens with the latency given here (seconds) or
// fails when absent. Records the order the candidates were opened in.
std::map<std::string, double> g_latency;
// Cleared before each case that compares it, since fake_open only appends.
std::vector<std::string> g_opened;
double fake_open(const EngineCandidate& c, int, int, bool) {
  g_opened.push_back(c.label);
  // Uses find because operator[] would insert a latency of 0 for an absent label, turning a driver
  // that should fail into the fastest one.
  auto it = g_latency.find(c.label);
  if (it == g_latency.end()) throw RuntimeError("Invalid device");
  return it->second;
}

}  // namespace

TEST(EngineCandidates, MmePairThenWasapiPairThenAsio) {
  DeviceTable t = windows_machine();
  auto cs = engine_candidates(t.rows, 1, 4, options(), false);
  ASSERT_EQ(labels(cs), (std::vector<std::string>{"MME", "WASAPI", "ASIO"}));
  EXPECT_EQ(std::make_pair(cs[0].input, cs[0].output), std::make_pair(1, 4));
  // Of the two WASAPI microphones whose names begin with device 1's name, 9 is expected because it
  // is the "1/2" one.
  EXPECT_EQ(std::make_pair(cs[1].input, cs[1].output), std::make_pair(9, 7));
  EXPECT_EQ(cs[1].settings, HostSettings::none());
  // ASIO uses one device for both directions, hence index 6 twice.
  EXPECT_EQ(std::make_pair(cs[2].input, cs[2].output), std::make_pair(6, 6));
  EXPECT_EQ(cs[2].settings, HostSettings::asio());
  EXPECT_EQ(cs[2].settings.asio_input_channels[1], 1);
}

// The labels tell where a pair came from: a resolved pair carries its host API's name, so 9 and 7
// give "Windows WASAPI", while the shared twin of an MME pair is plain "WASAPI". With 6 and 6 the
// resolved pair and the added ASIO candidate are both called "ASIO".
TEST(EngineCandidates, OptionsSelectTheCandidates) {
  DeviceTable t = windows_machine();
  struct Case {
    const char* what;
    int mic, speaker;
    ProbeOptions o;
    bool wasapi_settings;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"ASIO disabled", 1, 4, options({}, false, false), false, {"MME", "WASAPI"}},
      {"force wasapi never probes ASIO", 1, 4, options("wasapi"), false, {"MME", "WASAPI"}},
      {"force asio probes only ASIO", 1, 4, options("asio"), false, {"ASIO"}},
      {"WASAPI resolved pair has no second WASAPI candidate",
       9,
       7,
       options(),
       false,
       {"Windows WASAPI", "ASIO"}},
      {"exclusive on a WASAPI pair where the library offers it",
       9,
       7,
       options({}, true),
       true,
       {"WASAPI excl", "ASIO"}},
      {"exclusive without WASAPI settings stays shared",
       9,
       7,
       options({}, true),
       false,
       {"Windows WASAPI", "ASIO"}},
      {"exclusive on MME skips the shared pair", 1, 4, options({}, true), true, {"MME", "ASIO"}},
      {"no WASAPI twin for the Realtek speaker", 2, 5, options(), false, {"MME", "ASIO"}},
      {"one ASIO device for both sides is used as is", 6, 6, options(), false, {"ASIO", "ASIO"}},
      {"no ASIO without a preferred ASIO interface", 1, 2, options(), false, {"JACK Audio Connection Kit"}},
  };
  for (auto& c : cases) {
    DeviceTable use = t;
    // The case's own text selects its table, so rewording the start of that text would silently
    // run it on the Windows table. The replacement has an ASIO device, but its name lacks the
    // preferred hint.
    if (std::string(c.what).rfind("no ASIO", 0) == 0)
      use = table({dev(0, "Other ASIO", "ASIO", 8, 8), dev(1, "system", "JACK Audio Connection Kit", 2, 2),
                   dev(2, "system out", "JACK Audio Connection Kit", 2, 2)});
    EXPECT_EQ(labels(engine_candidates(use.rows, c.mic, c.speaker, c.o, c.wasapi_settings)), c.want)
        << c.what;
  }
  // Labels alone do not show the settings, so the exclusive candidate is checked here for the ones
  // it would open with.
  auto excl = engine_candidates(t.rows, 9, 7, options({}, true), true);
  EXPECT_EQ(excl[0].settings, HostSettings::wasapi_exclusive());
}

// Latencies go in as seconds and are reported in milliseconds with one decimal, so 0.0123 becomes
// "12.3 ms". With all three at 0.010 the first one probed, MME, must win, so a later candidate
// replaces the best only when it is strictly faster.
TEST(EngineProbing, LowestLatencyWinsInProbingOrderAndTiesKeepTheEarlier) {
  DeviceTable t = windows_machine();
  auto cs = engine_candidates(t.rows, 1, 4, options(), false);
  struct Case {
    std::map<std::string, double> latency;
    const char* want;
    std::vector<std::pair<std::string, std::string>> tried;
  };
  std::vector<Case> cases = {
      {{{"MME", 0.090}, {"WASAPI", 0.020}, {"ASIO", 0.008}},
       "ASIO",
       {{"MME", "90.0 ms"}, {"WASAPI", "20.0 ms"}, {"ASIO", "8.0 ms"}}},
      {{{"MME", 0.010}, {"WASAPI", 0.010}, {"ASIO", 0.010}},
       "MME",
       {{"MME", "10.0 ms"}, {"WASAPI", "10.0 ms"}, {"ASIO", "10.0 ms"}}},
      {{{"WASAPI", 0.0123}},
       "WASAPI",
       {{"MME", "failed: Invalid device"}, {"WASAPI", "12.3 ms"}, {"ASIO", "failed: Invalid device"}}},
  };
  for (auto& c : cases) {
    g_latency = c.latency;
    g_opened.clear();
    // Declared inside the loop so that each case compares only its own attempts.
    std::vector<std::pair<std::string, std::string>> tried;
    auto best = probe_candidates(cs, 48000, 128, true, &fake_open, tried);
    // Must end the test on failure, because best is dereferenced next.
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->label, c.want);
    EXPECT_EQ(tried, c.tried);
    // Every candidate is opened whatever the earlier ones returned; a good latency or a failure
    // does not end the probing.
    EXPECT_EQ(g_opened, (std::vector<std::string>{"MME", "WASAPI", "ASIO"}));
  }
  // With no latencies set every open fails: there is no winner, yet all three attempts are still
  // recorded.
  g_latency.clear();
  std::vector<std::pair<std::string, std::string>> tried;
  EXPECT_FALSE(probe_candidates(cs, 48000, 128, true, &fake_open, tried).has_value());
  EXPECT_EQ(tried.size(), 3u);
}

namespace {
// Ignores the ASIO flag, so the ASIO row is present even when ASIO is disabled. Where no candidate
// remains, that is then due to the options and not to the table.
DeviceTable windows_enumerator(bool) { return windows_machine(); }
}  // namespace

TEST(EngineProbing, EveryCandidateFailingListsEachLabel) {
  // The Windows table's devices do not exist in this machine's library, so
  // every real probe fails to open.
  ::unsetenv(OFFLINE_ENV);
  set_device_enumerator(&windows_enumerator);
  ProbeOptions o;
  o.allow_audio = true;
  // Stays empty if nothing is thrown, so the comparison at the end fails in that case too.
  std::string message;
  try {
    find_devices(o);
  } catch (const RuntimeError& e) {
    message = e.what();
  }
  set_device_enumerator(nullptr);
  ::setenv(OFFLINE_ENV, "1", 1);
  EXPECT_EQ(
      message,
      "could not open any audio engine. Tried: [('MME', 'failed: Invalid device'), ('WASAPI', 'failed: "
      "Invalid device'), ('ASIO', 'failed: Invalid device')]. Resolved input=1 ('Microphone (ZenGo "
      "Interface USB') via preferred interface, output=4 ('Speakers (ZenGo Interface USB A') via preferred "
      "interface.");
}

TEST(EngineProbing, NoCandidateNamesTheResolvedPair) {
  ::unsetenv(OFFLINE_ENV);
  set_device_enumerator(&windows_enumerator);
  ProbeOptions o;
  o.allow_audio = true;
  // Forcing ASIO drops the other candidates and disabling it drops ASIO itself, which leaves an
  // empty list. The error therefore differs from the one above: nothing was tried, so it lists no
  // attempts.
  o.force = "asio";
  o.enable_asio = false;
  std::string message;
  try {
    find_devices(o);
  } catch (const RuntimeError& e) {
    message = e.what();
  }
  set_device_enumerator(nullptr);
  ::setenv(OFFLINE_ENV, "1", 1);
  EXPECT_EQ(
      message,
      "no usable audio engine. Resolved input=1 ('Microphone (ZenGo Interface USB'), output=4 ('Speakers "
      "(ZenGo Interface USB A'). Use list_devices() to inspect.");
}

TEST(StreamRate, UnsetRateFollowsTheChosenOutputNotTheSystemDefault) {
  // The system default output (Realtek, 44100 Hz here) sets the probe rate;
  // the engine chosen on the ZenGo interface runs at its own 48000 Hz.
  DeviceTable t =
      table({dev(0, "Mic (ZenGo)", "MME", 2, 0, 48000.0), dev(1, "Speakers (Realtek)", "MME", 0, 2, 44100.0),
             dev(2, "Speakers (ZenGo)", "MME", 0, 2, 48000.0)},
            std::nullopt, 1);
  EXPECT_EQ(probe_samplerate(std::nullopt, t), 44100);
  EXPECT_EQ(probe_samplerate(96000, t), 96000);
  // A default rate of 0.0 is no usable rate, so the probe falls back to 44100.
  EXPECT_EQ(probe_samplerate(std::nullopt, table({dev(0, "X", "MME", 2, 2, 0.0)}, 0, 0)), 44100);
  EXPECT_EQ(probe_samplerate(std::nullopt, plain_laptop()), 44100);  // no default known

  // The last field is the chosen output's own rate, the third argument below the probe rate. An
  // explicit request wins (88200), then the output's rate (48000 over 44100), and the probe rate
  // serves only when the output reports 0.0.
  EngineChoice chosen{"MME", 0, 2, HostSettings::none(), 10.0, 48000.0};
  EXPECT_EQ(stream_samplerate(std::nullopt, chosen, 44100), 48000);
  EXPECT_EQ(stream_samplerate(88200, chosen, 44100), 88200);
  chosen.output_default_samplerate = 0.0;
  EXPECT_EQ(stream_samplerate(std::nullopt, chosen, 44100), 44100);
}
