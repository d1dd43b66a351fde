// Loopback capture on tables as data and fake backends: the default-device
// rule, backend choice, the fence, the 3-second cap and the mono mix-down.
#include "audio/loopback.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.hpp"
#include "library_calls.hpp"
#include "loopback_support.hpp"

namespace vk {
namespace {

using test::ScopedEnv;

// The default backend "fake" matches the name most tests give their FakeBackend. Capture looks a
// device's backend up by that name, so a device from a differently named fake has to pass its own.
LoopbackDevice lb(int index, std::string name, int channels = 2, double rate = 48000.0,
                  std::string backend = "fake") {
  return {index, std::move(name), channels, rate, std::move(backend)};
}

// A backend whose devices and defaults are data; it records what it was asked.
class FakeBackend : public LoopbackBackend {
 public:
  FakeBackend(std::string name, bool installed, std::vector<LoopbackDevice> devs = {},
              std::optional<std::string> default_out = std::nullopt)
      : name_(std::move(name)), installed_(installed), devs_(std::move(devs)), out_(std::move(default_out)) {}
  // Asking for the name or the installed flag is not counted in calls. Tests that expect zero
  // calls therefore still allow the backend choice itself to run.
  std::string name() const override { return name_; }
  bool installed() const override { return installed_; }
  std::vector<LoopbackDevice> devices() override {
    ++calls;
    return devs_;
  }
  std::optional<std::string> default_output_name() override {
    ++calls;
    return out_;
  }
  RecordedFrames record(const LoopbackDevice& d, int rate, std::size_t frames, double wait) override {
    ++calls;
    ++records;
    asked_device = d.name;
    asked_rate = rate;
    asked_frames = frames;
    asked_wait = wait;
    RecordedFrames r;
    // The channel count comes from deliver_channels, not from the device passed in, so a test that
    // changes one has to keep the other in step.
    r.channels = deliver_channels;
    // With deliver_frames unset every requested frame arrives. Set to 100 against a request for
    // 480 it delivers 100, like a source that ran dry; a value above the request is cut to the
    // request.
    std::size_t n = std::min(frames, deliver_frames.value_or(frames));
    for (std::size_t f = 0; f < n; ++f) {
      r.interleaved.push_back(1.0f);  // left
      // A silent right channel beside a full left one makes the mono mean 0.5, so a mix that sums
      // the channels or takes just one of them is noticed. Mono delivery keeps only the 1.0.
      if (deliver_channels == 2) r.interleaved.push_back(0.0f);
    }
    return r;
  }

  int calls = 0, records = 0, asked_rate = 0, deliver_channels = 2;
  std::size_t asked_frames = 0;
  double asked_wait = 0.0;
  std::string asked_device;
  std::optional<std::size_t> deliver_frames;

 private:
  std::string name_;
  bool installed_;
  std::vector<LoopbackDevice> devs_;
  std::optional<std::string> out_;
};

struct DefaultCase {
  const char* what;
  std::optional<std::string> default_output;
  std::vector<std::string> names;
  // The monitor name the server itself reports for its default output. When it is listed it beats
  // the stem rule; when it is unset or not listed the other rules decide.
  std::optional<std::string> exact;
  std::string expected;
};

TEST(LoopbackDefaultDevice, FollowsTheDefaultOutputStemThenThePairOneTwoThenTheFirst) {
  const std::vector<DefaultCase> cases = {
      {"stem 'speakers' names one device",
       "Speakers (USB Audio Device)",
       {"Speakers (USB Audio Device) [Loopback]", "Headphones [Loopback]"},
       std::nullopt,
       "Speakers (USB Audio Device) [Loopback]"},
      {"stem listed second still wins",
       "Speakers (USB Audio Device)",
       {"Headphones [Loopback]", "Speakers (USB Audio Device) [Loopback]"},
       std::nullopt,
       "Speakers (USB Audio Device) [Loopback]"},
      {"several hits: the 1/2 one though listed second",
       "Interface (USB Driver)",
       {"Interface Playback 5/6 [Loopback]", "Interface Playback 1/2 [Loopback]"},
       std::nullopt,
       "Interface Playback 1/2 [Loopback]"},
      {"several hits without 1/2 fall through to the first 1/2 device",
       "Monitor (Desk)",
       {"Monitor A [Loopback]", "Monitor B [Loopback]", "Line 1/2 [Loopback]"},
       std::nullopt,
       "Line 1/2 [Loopback]"},
      {"no default output: first 1/2",
       std::nullopt,
       {"Out 3/4 [Loopback]", "Out 1/2 [Loopback]", "Other 1/2 [Loopback]"},
       std::nullopt,
       "Out 1/2 [Loopback]"},
      {"no default output and no 1/2: first listed",
       std::nullopt,
       {"A [Loopback]", "B [Loopback]"},
       std::nullopt,
       "A [Loopback]"},
      {"letter case does not matter",
       "SPEAKERS (usb)",
       {"Line [Loopback]", "speakers [Loopback]"},
       std::nullopt,
       "speakers [Loopback]"},
      {"an empty stem matches nothing",
       "(Realtek Audio)",
       {"Realtek [Loopback]", "Out 1/2 [Loopback]"},
       std::nullopt,
       "Out 1/2 [Loopback]"},
      {"default output unknown to every device",
       "Bluetooth (BT)",
       {"A [Loopback]", "B [Loopback]"},
       std::nullopt,
       "A [Loopback]"},
      {"sink names: the stem rule alone takes the first of two hits",
       "karaoke_null",
       {"karaoke_null_2.monitor", "karaoke_null.monitor"},
       std::nullopt,
       "karaoke_null_2.monitor"},
      {"sink names: the server's own monitor name wins",
       "karaoke_null",
       {"karaoke_null_2.monitor", "karaoke_null.monitor"},
       "karaoke_null.monitor",
       "karaoke_null.monitor"},
      {"an exact name that is not listed changes nothing",
       "Speakers (X)",
       {"Headphones [Loopback]", "Speakers (X) [Loopback]"},
       "gone.monitor",
       "Speakers (X) [Loopback]"},
  };
  for (const auto& c : cases) {
    std::vector<LoopbackDevice> devs;
    for (std::size_t i = 0; i < c.names.size(); ++i) devs.push_back(lb(static_cast<int>(i), c.names[i]));
    // Only names are compared, so the names within one case must differ for a wrong choice to
    // show.
    EXPECT_EQ(choose_default_loopback(devs, c.default_output, c.exact).name, c.expected) << c.what;
  }
}

TEST(LoopbackDefaultDevice, NoDeviceFails) {
  try {
    choose_default_loopback({}, std::string("Speakers (X)"));
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_EQ(std::string(e.what()), NO_LOOPBACK_DEVICE);
  }
  // An installed backend with nothing to offer is not an error for a listing, which comes back
  // empty; only asking for the default device throws.
  auto fake = std::make_shared<FakeBackend>("fake", true);
  LoopbackCapture cap({fake});
  EXPECT_TRUE(cap.devices().empty());
  EXPECT_THROW(cap.default_device(), RuntimeError);
}

TEST(LoopbackDevice, RecordKeysInOrder) {
  // Comparing the dumped text pins the key order as well as the values, and shows that the rate
  // stays a floating-point number (44100.0, not 44100).
  EXPECT_EQ(
      lb(3, "Speakers [Loopback]", 2, 44100.0, "portaudio").to_json().dump(),
      R"({"index":3,"name":"Speakers [Loopback]","channels":2,"samplerate":44100.0,"backend":"portaudio"})");
}

TEST(LoopbackBackendChoice, NoBackendInstalled) {
  // Unset so that the permitted capture below gets past the fence and fails for want of a backend
  // instead.
  ScopedEnv online("KARAOKE_OFFLINE", nullptr);
  auto a = std::make_shared<FakeBackend>("alpha", false), b = std::make_shared<FakeBackend>("beta", false);
  LoopbackCapture cap({a, b});
  EXPECT_EQ(cap.available().dump(), R"({"alpha":false,"beta":false})");
  auto expect_none = [](auto&& call, const char* what) {
    try {
      call();
      ADD_FAILURE() << what << ": no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "RuntimeError") << what;
      // rfind with start position 0 can match only at the beginning, so a result of 0 means the
      // message starts with this text. The names appear in the order the backends were given.
      EXPECT_EQ(std::string(e.what()).rfind("no loopback backend installed: tried alpha, beta. Install ", 0),
                0u)
          << what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("song analysis still works from files and arrays without it"),
                std::string::npos);
    }
  };
  expect_none([&] { cap.devices(); }, "devices");
  expect_none([&] { cap.default_device(); }, "default_device");
  expect_none([&] { cap.capture(1.0, std::nullopt, true); }, "capture");
  // A backend that reports itself as not installed must not be asked for devices, defaults or
  // audio.
  EXPECT_EQ(a->calls + b->calls, 0);
}

TEST(LoopbackBackendChoice, FirstInstalledOrTheOneAskedFor) {
  // This device would win on its 1/2 name, so getting "B" below shows that a backend that is not
  // installed is passed over before device names count.
  auto a = std::make_shared<FakeBackend>("alpha", false, std::vector{lb(0, "A 1/2", 2, 48000.0, "alpha")});
  auto b = std::make_shared<FakeBackend>("beta", true, std::vector{lb(5, "B", 2, 48000.0, "beta")});
  auto c = std::make_shared<FakeBackend>("gamma", true, std::vector{lb(7, "C", 2, 48000.0, "gamma")});
  EXPECT_EQ(LoopbackCapture({a, b, c}).default_device().name, "B");
  EXPECT_EQ(LoopbackCapture({a, b, c}, "gamma").default_device().name, "C");
  EXPECT_EQ(LoopbackCapture({a, b, c}).backend_names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  try {
    // Asking for a backend by name gives no fallback: beta and gamma are installed, yet the call
    // fails and the message lists alpha alone.
    LoopbackCapture({a, b, c}, "alpha").devices();
    FAIL() << "no failure";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("no loopback backend installed: tried alpha. ", 0), 0u) << e.what();
  }
  // A name that belongs to none of the backends is a bad argument, hence ValueError, unlike a
  // known backend that is not installed.
  EXPECT_THROW(LoopbackCapture({a, b, c}, "wasapi2"), ValueError);
}

TEST(LoopbackFence, RefusedBeforeAnyAudioCall) {
  struct Case {
    const char* offline;
    bool permission;
    std::string message;
  };
  const std::string what = std::string("refusing to ") + LOOPBACK_FENCE_WHAT;
  // The environment variable is judged first: with "1" the message is the same whether or not
  // permission was given. "0" does not count as offline, so that case is refused for the missing
  // permission.
  const std::vector<Case> cases = {
      {"1", true,
       what + ": KARAOKE_OFFLINE=1 is set (PROJECT-CONTEXT.md section 1 -- no audible audio 00:00-08:00)"},
      {"1", false,
       what + ": KARAOKE_OFFLINE=1 is set (PROJECT-CONTEXT.md section 1 -- no audible audio 00:00-08:00)"},
      {nullptr, false,
       what + ": allow_audio is False (the default). Pass allow_audio=True explicitly and with the "
              "KARAOKE_OFFLINE env var unset."},
      {"0", false,
       what + ": allow_audio is False (the default). Pass allow_audio=True explicitly and with the "
              "KARAOKE_OFFLINE env var unset."},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KARAOKE_OFFLINE", c.offline);
    auto fake = std::make_shared<FakeBackend>("fake", true, std::vector{lb(0, "Speakers [Loopback]")});
    LoopbackCapture with_fake({fake});
    // Built without fakes, so the call counters below also cover the backends that the class picks
    // by itself.
    LoopbackCapture platform;
    // Cleared after both objects exist, so the totals count only what the captures do, not what
    // construction did.
    test::library_calls().clear();
    test::pulse_calls().clear();
    for (const LoopbackCapture* cap : {&with_fake, &platform}) {
      // Without a device, capture would have to look up the default; with one it could go straight
      // to recording. The fence must come before both paths, and before the lookup of "pulse", a
      // backend the fake object does not have.
      for (auto dev :
           {std::optional<LoopbackDevice>{}, std::optional{lb(0, "x.monitor", 2, 48000.0, "pulse")}}) {
        try {
          cap->capture(1.0, dev, c.permission);
          ADD_FAILURE() << "not refused";
        } catch (const Error& e) {
          EXPECT_EQ(e.kind(), "AudioFenceError");
          EXPECT_EQ(std::string(e.what()), c.message);
        }
      }
    }
    EXPECT_EQ(fake->calls, 0) << "the fake backend was touched";
    EXPECT_EQ(test::library_calls().total(), 0) << "PortAudio was called";
    EXPECT_EQ(test::pulse_calls().total(), 0) << "libpulse was called";
  }
}

TEST(LoopbackCapture, NeverMoreThanThreeSeconds) {
  ScopedEnv online("KARAOKE_OFFLINE", nullptr);
  struct Case {
    double seconds;
    std::optional<int> rate;
    int expected_rate;
    std::size_t expected_frames;
  };
  // Without a rate the device's own 44100 is used. Frames are the capped seconds times the rate:
  // 10 s becomes 3 x 44100 = 132300, 0.25 s gives 11025, and 1e9 s at 8000 gives 24000.
  const std::vector<Case> cases = {
      {10.0, std::nullopt, 44100, 3 * 44100},
      {3.0, std::nullopt, 44100, 3 * 44100},
      {0.25, std::nullopt, 44100, 11025},
      {10.0, 48000, 48000, 144000},
      {0.1, 22050, 22050, 2205},
      {1e9, 8000, 8000, 24000},
  };
  for (const auto& c : cases) {
    auto fake =
        std::make_shared<FakeBackend>("fake", true, std::vector{lb(4, "Speakers [Loopback]", 2, 44100.0)});
    LoopbackRecording r = LoopbackCapture({fake}).capture(c.seconds, std::nullopt, true, c.rate);
    EXPECT_EQ(fake->asked_frames, c.expected_frames) << c.seconds;
    EXPECT_EQ(fake->asked_rate, c.expected_rate);
    EXPECT_EQ(r.samplerate, c.expected_rate);
    EXPECT_EQ(r.samples.size(), c.expected_frames);
    // The wait is built from the capped length, so a request for 10 s waits 3 s plus the grace
    // time, not 10 s plus it.
    EXPECT_DOUBLE_EQ(fake->asked_wait, std::min(c.seconds, 3.0) + LOOPBACK_GRACE_SECONDS);
  }
  auto fake = std::make_shared<FakeBackend>("fake", true, std::vector{lb(4, "L", 2, 44100.0)});
  LoopbackCapture cap({fake});
  // NaN is listed because every ordered comparison with it is false, so a check written as
  // "seconds <= 0" would let it through.
  for (double bad : {0.0, -1.0, std::nan("")}) EXPECT_THROW(cap.capture(bad, std::nullopt, true), ValueError);
  EXPECT_THROW(cap.capture(1.0, std::nullopt, true, 0), ValueError);
  // The bad lengths and the zero rate were all refused before any recording began.
  EXPECT_EQ(fake->records, 0);
}

TEST(LoopbackCapture, AveragesChannelsAndFillsWhatNeverArrivedWithSilence) {
  ScopedEnv online("KARAOKE_OFFLINE", nullptr);
  auto fake = std::make_shared<FakeBackend>("fake", true, std::vector{lb(0, "A"), lb(1, "B 1/2")});
  LoopbackCapture cap({fake});
  LoopbackRecording full = cap.capture(0.01, std::nullopt, true);
  // With no default output known, the 1/2 rule picks the second device. Its 48000 Hz rate turns
  // 0.01 s into 480 frames.
  EXPECT_EQ(fake->asked_device, "B 1/2");
  ASSERT_EQ(full.samples.size(), 480u);
  EXPECT_EQ(full.frames_received, 480u);
  for (float s : full.samples) ASSERT_EQ(s, 0.5f);  // left 1, right 0

  fake->deliver_frames = 100;
  fake->deliver_channels = 1;
  // A device passed in is used as it is, so "A" is recorded although the default would be "B 1/2".
  LoopbackRecording part = cap.capture(0.01, lb(0, "A", 1, 48000.0, "fake"), true);
  EXPECT_EQ(fake->asked_device, "A");
  ASSERT_EQ(part.samples.size(), 480u);
  // The sample vector keeps its full 480 entries when only 100 frames arrive, so frames_received
  // is the way to tell real audio from the silence added after it. Index 99 is the last delivered
  // frame.
  EXPECT_EQ(part.frames_received, 100u);
  EXPECT_EQ(part.samples[99], 1.0f);
  for (std::size_t i = 100; i < part.samples.size(); ++i) ASSERT_EQ(part.samples[i], 0.0f) << i;
  // The device's backend field has to name one of the capture's backends.
  EXPECT_THROW(cap.capture(0.01, lb(0, "A", 1, 48000.0, "nosuch"), true), ValueError);
}

}  // namespace
}  // namespace vk
