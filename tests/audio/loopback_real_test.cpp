// Loopback capture against a real sound server: a private PulseAudio server
// with a null sink. A tone played into the sink comes back from its monitor;
// a monitor with nothing playing, or one whose sink is suspended and delivers
// nothing at all, still returns after the capture's duration.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/loopback.hpp"
#include "base/error.hpp"
#include "loopback_support.hpp"

namespace vk {
namespace {

using test::PulseServer;
using test::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr double TONE_HZ = 440.0;
// Room on top of a capture's duration and grace for a machine whose every
// core is busy: a capture that ignores its deadline waits for frames forever.
constexpr double BUSY_MACHINE_SECONDS = 10.0;

class LoopbackPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer;
    skip_reason_ = server_->start();
    if (!skip_reason_) {
      tone_ = server_->dir() + "/tone.wav";
      test::write_tone_wav(tone_, TONE_HZ, 6.0, 44100, 0.5);  // the sink's rate: no rate switch
      warm_up();
    }
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << "no PulseAudio server for the real capture: " << *skip_reason_;
  }

  // The null sink started at a 2 s latency and renders its next block when
  // that runs out; until then its monitor is quiet. Wait (at most 4 s) until
  // short captures come back whole.
  static void warm_up() {
    ScopedEnv online("KARAOKE_OFFLINE", nullptr);
    LoopbackCapture cap("pulse");
    auto t0 = Clock::now();
    while (seconds_since(t0) < 4.0) {
      LoopbackRecording r = cap.capture(0.1, std::nullopt, true);
      if (r.frames_received == r.samples.size()) return;
    }
  }

  static double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // The CTest helper sets KARAOKE_OFFLINE=1 for every test; these capture for real.
  ScopedEnv online_{"KARAOKE_OFFLINE", nullptr};
  static inline PulseServer* server_ = nullptr;
  static inline std::optional<std::string> skip_reason_;
  static inline std::string tone_;
};

TEST_F(LoopbackPulse, ListsTheNullSinkMonitorAndDefaultsToIt) {
  LoopbackCapture cap;  // automatic: pulse is the first choice here
  EXPECT_TRUE(cap.available()["pulse"].get<bool>());
  std::vector<LoopbackDevice> devs = cap.devices();
  ASSERT_EQ(devs.size(), 1u);  // the sink's monitor; the null sink has no other source
  EXPECT_EQ(devs[0].name, "karaoke_null.monitor");
  EXPECT_EQ(devs[0].backend, "pulse");
  EXPECT_EQ(devs[0].channels, 2);
  EXPECT_EQ(devs[0].samplerate, 44100.0);
  EXPECT_EQ(cap.default_device().to_json(), devs[0].to_json());

  // A second null sink: the default stays the default sink's own monitor.
  ASSERT_TRUE(server_->run("pactl load-module module-null-sink sink_name=karaoke_null_2"));
  std::vector<LoopbackDevice> two = LoopbackCapture("pulse").devices();
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(LoopbackCapture("pulse").default_device().name, "karaoke_null.monitor");
  ASSERT_TRUE(server_->run("pactl set-default-sink karaoke_null_2"));
  EXPECT_EQ(LoopbackCapture("pulse").default_device().name, "karaoke_null_2.monitor");
  server_->run("pactl set-default-sink karaoke_null");
  server_->run(
      "pactl unload-module $(pactl list short modules | awk '/sink_name=karaoke_null_2/ {print $1}')");
  EXPECT_EQ(LoopbackCapture("pulse").devices().size(), 1u);
  warm_up();  // streams that followed the default sink came back to a sink at rest
}

TEST_F(LoopbackPulse, CapturesTheToneThatPlaysIntoTheSink) {
  test::Player player(PulseServer::SINK, tone_);
  ASSERT_TRUE(player.started()) << "paplay did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the tone reach the sink
  LoopbackCapture cap;
  const int rate = static_cast<int>(cap.default_device().samplerate);
  LoopbackRecording r = cap.capture(1.0, std::nullopt, /*permission=*/true);
  EXPECT_EQ(r.samplerate, rate);
  ASSERT_EQ(r.samples.size(), static_cast<std::size_t>(rate));
  EXPECT_EQ(r.frames_received, r.samples.size());
  double sum = 0.0;
  for (float s : r.samples) sum += static_cast<double>(s) * s;
  EXPECT_GT(std::sqrt(sum / r.samples.size()), 0.2);  // a 0.5 sine has RMS 0.354
  double hz = test::tone_frequency_hz(r.samples, r.samplerate);
  EXPECT_NEAR(hz, TONE_HZ, TONE_HZ * 0.02);

  // At a rate of the caller's choice the server resamples; the tone stays.
  LoopbackRecording r48 = cap.capture(0.5, cap.default_device(), true, 48000);
  EXPECT_EQ(r48.samplerate, 48000);
  ASSERT_EQ(r48.samples.size(), 24000u);
  EXPECT_NEAR(test::tone_frequency_hz(r48.samples, 48000), TONE_HZ, TONE_HZ * 0.02);
}

TEST_F(LoopbackPulse, SilentMonitorReturnsAfterItsDuration) {
  LoopbackCapture cap("pulse");
  const auto half_second = static_cast<std::size_t>(cap.default_device().samplerate / 2);
  auto t0 = Clock::now();
  LoopbackRecording r = cap.capture(0.5, std::nullopt, true);
  double took = seconds_since(t0);
  EXPECT_LT(took, 0.5 + LOOPBACK_GRACE_SECONDS + BUSY_MACHINE_SECONDS);
  ASSERT_EQ(r.samples.size(), half_second);
  EXPECT_EQ(r.frames_received, half_second);  // a running null sink's monitor delivers zeros
  float peak = 0.0f;
  for (float s : r.samples) peak = std::max(peak, std::fabs(s));
  EXPECT_LT(peak, 1e-4f);
}

TEST_F(LoopbackPulse, SuspendedSinkDeliversNothingAndTheCaptureStillReturns) {
  LoopbackCapture cap("pulse");
  const auto half_second = static_cast<std::size_t>(cap.default_device().samplerate / 2);
  ASSERT_TRUE(server_->run("pactl suspend-sink karaoke_null 1"));
  auto t0 = Clock::now();
  LoopbackRecording r = cap.capture(0.5, std::nullopt, true);
  double took = seconds_since(t0);
  server_->run("pactl suspend-sink karaoke_null 0");
  EXPECT_GE(took, 0.5 + LOOPBACK_GRACE_SECONDS - 0.05);  // it waited for frames, then gave up
  EXPECT_LT(took, 0.5 + LOOPBACK_GRACE_SECONDS + BUSY_MACHINE_SECONDS);
  EXPECT_LT(r.frames_received, half_second);
  ASSERT_EQ(r.samples.size(), half_second);
  for (std::size_t i = r.frames_received; i < r.samples.size(); ++i) ASSERT_EQ(r.samples[i], 0.0f);
}

TEST_F(LoopbackPulse, UnknownMonitorFailsWithTheServersReason) {
  LoopbackCapture cap("pulse");
  LoopbackDevice gone{99, "no_such_sink.monitor", 2, 44100.0, "pulse"};
  try {
    cap.capture(0.2, gone, true);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_NE(std::string(e.what()).find("no_such_sink.monitor"), std::string::npos) << e.what();
  }
}

TEST_F(LoopbackPulse, PortAudioReachesTheMonitorThroughAlsasPulseDevice) {
  LoopbackCapture cap("portaudio");
  std::optional<LoopbackDevice> pulse_dev;
  for (const auto& d : cap.devices())
    if (d.name == "pulse") pulse_dev = d;
  if (!pulse_dev) GTEST_SKIP() << "PortAudio lists no ALSA \"pulse\" device (libasound2-plugins missing?)";
  test::Player player(PulseServer::SINK, tone_);
  ASSERT_TRUE(player.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The server's default source is the null sink's monitor, so ALSA's pulse
  // device records what the sink plays.
  LoopbackDevice dev = *pulse_dev;
  dev.channels = 2;
  LoopbackRecording r = cap.capture(1.0, dev, true, 48000);
  ASSERT_EQ(r.samples.size(), 48000u);
  EXPECT_GT(r.frames_received, 40000u);
  EXPECT_NEAR(test::tone_frequency_hz(r.samples, 48000), TONE_HZ, TONE_HZ * 0.02);
}

}  // namespace
}  // namespace vk
