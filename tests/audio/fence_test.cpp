/*
 * Checks that operations which query or open audio streams are refused before the audio library is
 * called. Each entry of fenced_operations runs one operation with or without permission, refusal
 * turns the outcome into text, and the library's call count must still be 0 afterwards. The order
 * of the checks matters as well: the offline variable comes first, then permission, then the limit
 * on the duration, and a call that breaks several rules reports the first.
 */
#include "audio/fence.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "audio/engines.hpp"
#include "audio/measure.hpp"
#include "base/error.hpp"
#include "library_calls.hpp"

using namespace vk;
using namespace vk::test;

namespace {

const std::string kOffline =
    "KARAOKE_OFFLINE=1 is set (PROJECT-CONTEXT.md section 1 -- no audible audio 00:00-08:00)";
const std::string kNoPermission =
    "allow_audio is False (the default). Pass allow_audio=True explicitly and with the KARAOKE_OFFLINE env "
    "var "
    "unset.";

// A fence refusal comes back as its bare message and any other Error with its kind in front, so a
// ValueError from a duration cap cannot be mistaken for a refusal.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioFenceError& e) {
    return e.what();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  return "(not refused)";
}

void noop_block(void*, Block, MutBlock, const StreamTime&, StreamStatus) noexcept {}

// Every fenced operation with permission `allow`, each with its action text.
struct Fenced {
  // Also the exact action text expected after "refusing to", so it must match the wording the
  // operation itself uses.
  const char* what;
  std::function<void(bool allow)> call;
};

std::vector<Fenced> fenced_operations() {
  return {
      {"probe audio engines (probing opens a stream)",
       [](bool allow) {
         ProbeOptions o;
         o.allow_audio = allow;
         find_devices(o);
       }},
      {"open the duplex stream",
       [](bool allow) {
         OpenOptions o;
         o.allow_audio = allow;
         open_stream({&noop_block, nullptr}, o);
       }},
      {"query supported sample rates", [](bool allow) { supported_samplerates({}, {}, true, allow); }},
      {"measure the round-trip latency (it emits a click)",
       [](bool allow) {
         RoundTripOptions o;
         o.allow_audio = allow;
         o.seconds = 3.5;  // the fence is tested before the cap
         measure_roundtrip(o);
       }},
      {"open the zero-gain existence-check stream",
       [](bool allow) {
         ExistenceOptions o;
         o.allow_audio = allow;
         o.seconds = 3.5;
         existence_check(o);
       }},
  };
}

// Clearing the counts first makes a total of 0 speak for one test alone. Teardown runs after a
// failed assertion too, so a test that unset the variable cannot leave later ones unfenced.
class Fence : public ::testing::Test {
 protected:
  void SetUp() override { library_calls().clear(); }
  void TearDown() override { ::setenv(OFFLINE_ENV, "1", 1); }
};

}  // namespace

TEST_F(Fence, OfflineRefusesEvenWithPermissionAndIsTestedFirst) {
  ::setenv(OFFLINE_ENV, "1", 1);
  for (const auto& op : fenced_operations()) {
    EXPECT_EQ(refusal([&] { op.call(true); }), "refusing to " + std::string(op.what) + ": " + kOffline)
        << op.what;
    // Without permission the message is still the offline one; testing permission first would give
    // kNoPermission here.
    EXPECT_EQ(refusal([&] { op.call(false); }), "refusing to " + std::string(op.what) + ": " + kOffline)
        << op.what;
  }
  EXPECT_EQ(library_calls().total(), 0);
}

TEST_F(Fence, WithoutPermissionRefusesBeforeAnyLibraryCall) {
  for (const char* value : {"0", "true", ""}) {
    ::setenv(OFFLINE_ENV, value, 1);
    for (const auto& op : fenced_operations())
      EXPECT_EQ(refusal([&] { op.call(false); }),
                "refusing to " + std::string(op.what) + ": " + kNoPermission)
          << op.what << " with KARAOKE_OFFLINE=" << value;
  }
  ::unsetenv(OFFLINE_ENV);
  for (const auto& op : fenced_operations())
    EXPECT_EQ(refusal([&] { op.call(false); }), "refusing to " + std::string(op.what) + ": " + kNoPermission);
  EXPECT_EQ(library_calls().total(), 0);
}

TEST_F(Fence, OtherValuesOfTheVariableDoNotFence) {
  for (const char* value : {"0", "true", "", "yes"}) {
    ::setenv(OFFLINE_ENV, value, 1);
    EXPECT_FALSE(audio_offline()) << value;
    EXPECT_NO_THROW(fence_check(true)) << value;
  }
  ::unsetenv(OFFLINE_ENV);
  EXPECT_NO_THROW(fence_check(true, "anything"));
  // With no action text given, the message falls back to "open an audio stream".
  EXPECT_EQ(refusal([] { fence_check(false); }), "refusing to open an audio stream: " + kNoPermission);
}

TEST_F(Fence, CapsAreValueFailuresCheckedAfterTheFenceBeforeAnyDevice) {
  ::unsetenv(OFFLINE_ENV);
  RoundTripOptions rt;
  rt.allow_audio = true;
  // Above the 3.0 s cap, but permission is given and the variable unset, so the cap is the check
  // that fails.
  rt.seconds = 3.5;
  EXPECT_EQ(refusal([&] { measure_roundtrip(rt); }),
            "ValueError: round-trip measurement is capped at 3.0 s, got 3.5");
  ExistenceOptions ex;
  ex.allow_audio = true;
  ex.seconds = 10.0;
  EXPECT_EQ(refusal([&] { existence_check(ex); }),
            "ValueError: existence check is capped at 3.0 s, got 10.0");
  EXPECT_EQ(library_calls().total(), 0);
}
