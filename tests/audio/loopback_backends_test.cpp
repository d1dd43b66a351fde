// The platform's loopback backends without a sound server: what `available`
// reports (opening nothing), a pulse backend with no server to reach, and the
// PortAudio backend's choice of inputs from a device table given as data.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/devices.hpp"
#include "audio/loopback.hpp"
#include "base/error.hpp"
#include "device_tables.hpp"
#include "library_calls.hpp"
#include "loopback_support.hpp"

namespace vk {
namespace {

using test::ScopedEnv;

TEST(LoopbackPlatform, AvailableNamesThePlatformBackendsAndOpensNothing) {
  // The counters are shared by the whole process, so calls made by earlier tests must be wiped
  // before the zero totals below mean anything.
  test::library_calls().clear();
  test::pulse_calls().clear();
  LoopbackCapture cap;
  Json av = cap.available();
  std::vector<std::string> keys;
  for (auto it = av.begin(); it != av.end(); ++it) keys.push_back(it.key());
#ifdef _WIN32
  EXPECT_EQ(keys, (std::vector<std::string>{"portaudio", "wasapi"}));
#else
  // The order is checked as well as the names: pulse before portaudio is not alphabetical, so the
  // object has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"pulse", "portaudio", "wasapi"}));
  EXPECT_TRUE(av["portaudio"].get<bool>());
#endif
#ifdef VK_HAVE_PULSE
  EXPECT_TRUE(av["pulse"].get<bool>());
#endif
  // Expected on every platform, Windows included: the key is listed but its value is false.
  EXPECT_FALSE(av["wasapi"].get<bool>());
  EXPECT_EQ(test::library_calls().total(), 0);
  EXPECT_EQ(test::pulse_calls().total(), 0);
}

#ifdef VK_HAVE_PULSE
// Runs a listing and then a capture against a socket path that leads to no server. Both must throw
// the connection error, and one time limit covers the two together.
TEST(LoopbackPulseNoServer, FailsWithTheServersReasonAndDoesNotWait) {
  ScopedEnv online("KARAOKE_OFFLINE", nullptr);
  ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/vk-loopback/native");
  LoopbackCapture cap("pulse");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        cap.devices();
      else
        cap.capture(1.0, std::nullopt, true);
      // Records the failure without leaving the loop, so the capture is still tried when the
      // listing wrongly succeeds.
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "RuntimeError");
      // Only the prefix is fixed; the reason that follows it may vary.
      EXPECT_EQ(std::string(e.what()).rfind("PulseAudio: cannot connect: ", 0), 0u) << e.what();
    }
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 4.0);
}
#endif

#ifndef _WIN32
DeviceTable linux_machine(bool) {
  using test::dev;
  // Devices 2, 4 and 5 are the ones to be listed. Device 3 has "Loopback" in its name but no
  // inputs, 1 has no inputs either, and 0 and 6 have inputs but names that mark no loopback.
  // Device 5 gives no rate and is expected at 48000.
  return test::table({dev(0, "HDA Intel PCH: ALC3246 Analog (hw:0,0)", "ALSA", 2, 2),
                      dev(1, "HDA Intel PCH: HDMI 0 (hw:0,3)", "ALSA", 0, 8),
                      dev(2, "Loopback: PCM (hw:2,0)", "ALSA", 32, 32, 44100.0),
                      dev(3, "Loopback out only", "ALSA", 0, 2), dev(4, "pulse", "ALSA", 32, 32, 44100.0),
                      dev(5, "Monitor of Built-in Audio 1/2", "JACK Audio Connection Kit", 2, 0),
                      dev(6, "default", "ALSA", 32, 32, 44100.0)},
                     6, 6);
}

TEST(LoopbackPortAudio, ListsMonitorAndLoopbackInputsFromTheDeviceTable) {
  set_device_enumerator(linux_machine);
  LoopbackCapture cap("portaudio");
  Json records = Json::array();
  for (const auto& d : cap.devices()) records.push_back(d.to_json());
  // Comparing the dumped text also pins the order of the keys and the rates being written as
  // decimals.
  EXPECT_EQ(
      records.dump(),
      R"j([{"index":2,"name":"Loopback: PCM (hw:2,0)","channels":32,"samplerate":44100.0,"backend":"portaudio"},)j"
      R"j({"index":4,"name":"pulse","channels":32,"samplerate":44100.0,"backend":"portaudio"},)j"
      R"j({"index":5,"name":"Monitor of Built-in Audio 1/2","channels":2,"samplerate":48000.0,"backend":"portaudio"}])j");
  // Default output "default" names no loopback: the 1/2 device.
  EXPECT_EQ(cap.default_device().name, "Monitor of Built-in Audio 1/2");
  // The enumerator outlives this test, so it is reset to keep the made-up table from later ones.
  set_device_enumerator(nullptr);
}
#endif

}  // namespace
}  // namespace vk
