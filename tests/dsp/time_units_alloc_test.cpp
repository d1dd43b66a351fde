// Steady-state processing of the time-based units must not touch the heap.
// Counting comes from tests/alloc_counter.cpp (shared, see alloc_counter.hpp);
// when that file is not linked into this program the test is skipped, never
// passed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "dsp/echo.hpp"
#include "dsp/modfx.hpp"
#include "dsp/reverb.hpp"
#include "dsp/stereo.hpp"
#include "fx_test_util.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Builds each time-based unit from a small factory, runs it on one fixed block of noise, and
// demands that 1000 runs after 10 warm-up runs allocate nothing. The factories are called inside
// the loop but before counting starts, so construction and parameter changes stay outside the
// counted stretch.
struct Case {
  std::string what;
  std::function<std::unique_ptr<Effect>()> make;
  int channels;
};

template <typename Fx>
std::function<std::unique_ptr<Effect>()> engaged(std::vector<std::pair<std::string, Json>> settings = {}) {
  // Captured by value because the returned factory outlives this call; a reference to settings
  // would dangle by the time make() runs.
  return [settings] {
    auto fx = std::make_unique<Fx>();
    // Chorus, flanger, doubler and widener start bypassed, and a bypassed unit would leave its
    // processing untested.
    fx->set_bypass(false);
    for (const auto& [k, v] : settings) fx->set(k, v);
    return std::unique_ptr<Effect>(std::move(fx));
  };
}

}  // namespace

TEST(DspbAlloc, UnitsDoNotAllocateInSteadyState) {
  if (!AllocCounter::linked()) GTEST_SKIP() << "tests/alloc_counter.cpp is not linked into this program";
  const std::vector<Case> cases = {
      {"echo mono", engaged<Echo2>(), 1},
      {"echo stereo open damping", engaged<Echo2>({{"damping_hz", 20000}}), 2},
      {"echo ping-pong sync", engaged<Echo2>({{"ping_pong", true}, {"mode", "sync"}}), 1},
      {"reverb mono", engaged<Reverb2>(), 1},
      {"reverb stereo damping 0.99", engaged<Reverb2>({{"damping", 0.99}}), 2},
      {"reverb freeze, no pre-delay", engaged<Reverb2>({{"freeze", true}, {"pre_delay_ms", 0}}), 1},
      {"chorus mono", engaged<Chorus>(), 1},
      {"chorus stereo 4 voices", engaged<Chorus>({{"voices", 4}}), 2},
      {"flanger mono", engaged<Flanger>(), 1},
      {"flanger stereo no feedback", engaged<Flanger>({{"feedback", 0.0}}), 2},
      {"doubler mono", engaged<Doubler>(), 1},
      {"doubler stereo", engaged<Doubler>(), 2},
      {"widener stereo", engaged<Widener>(), 2},
      {"widener no bass mono", engaged<Widener>({{"bass_mono_below_hz", 0}}), 2},
  };
  Signal x = noise(128, 2);
  for (const Case& c : cases) {
    auto fx = c.make();
    // One buffer serves both layouts: a one-channel case reads 128 floats, a two-channel case 256.
    Block in{x.data.data(), 128, c.channels};
    for (int i = 0; i < 10; ++i) fx->run(in);
    AllocCounter counter;
    float sink = 0.0f;
    counter.start();
    // A NaN or infinity in the sampled output stays in the running sum, so one finite check after
    // the loop covers all 1000 runs.
    for (int i = 0; i < 1000; ++i) sink += fx->run(in).data[5];
    EXPECT_EQ(counter.stop(), 0) << c.what;
    EXPECT_TRUE(std::isfinite(sink)) << c.what;
  }
  // The counter does count: building a unit allocates.
  AllocCounter counter;
  counter.start();
  auto probe = std::make_unique<Reverb2>();
  EXPECT_GT(counter.stop(), 0);
}
