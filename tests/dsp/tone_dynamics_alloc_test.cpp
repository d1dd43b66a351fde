// Steady-state processing must not touch the heap. test_dsp links the shared
// counting allocation functions (tests/alloc_counter.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/eq3.hpp"
#include "dsp/saturation.hpp"
#include "dsp/signal_util.hpp"

using namespace vk;

// Sets the tone and dynamics units up to do real work, then requires 1000 mono runs of each to
// make no heap allocation. All units are configured before the loop, and each gets 10 uncounted
// runs, so one-off work is over when its counter starts.
TEST(DspaAlloc, UnitsDoNotAllocateInSteadyState) {
  ASSERT_TRUE(vk::test::AllocCounter::linked());
  std::vector<float> x = vk::testing::to_float(vk::testing::sine(3100, 48000.0, 128, 0.7));
  // Touches samples 0, 9 and so on up to 126, fifteen in all, lowering each by 40 dB.
  for (int k = 0; k < 128; k += 9) x[k] *= 0.01f;  // some dynamics to chew on
  std::vector<std::unique_ptr<Effect>> units;
  auto eq = std::make_unique<EQ3>();
  eq->set("low_gain", 4.0);
  eq->set("mid_gain", -3.0);
  eq->set("high_gain", 6.0);
  units.push_back(std::move(eq));
  auto comp = std::make_unique<Compressor>();
  // The sine peaks at 0.7, about -3 dB, far above this threshold, so the compressor has gain to
  // reduce.
  comp->set("threshold_db", -30);
  units.push_back(std::move(comp));
  units.push_back(std::make_unique<NoiseGate>());
  auto de = std::make_unique<DeEsser>();
  de->set("threshold_db", -50);
  units.push_back(std::move(de));
  auto de_bb = std::make_unique<DeEsser>();
  de_bb->set("mode", "broadband");
  units.push_back(std::move(de_bb));
  for (const char* curve : {"tanh", "softclip", "tube"}) {
    auto sat = std::make_unique<Saturation>();
    // Saturation is bypassed by default and has to be engaged to be measured.
    sat->set_bypass(false);
    sat->set("curve", curve);
    sat->set("mix", 0.5);
    units.push_back(std::move(sat));
  }
  for (auto& u : units) {
    Block in{x.data(), 128, 1};
    for (int i = 0; i < 10; ++i) u->run(in);
    vk::test::AllocCounter counter;
    counter.start();
    float sink = 0.0f;
    for (int i = 0; i < 1000; ++i) sink += u->run(in).data[5];
    EXPECT_EQ(counter.stop(), 0) << u->name();
    EXPECT_TRUE(std::isfinite(sink));
  }
  // The counter does count: building a unit allocates.
  vk::test::AllocCounter counter;
  counter.start();
  EQ3 probe;
  EXPECT_GT(counter.stop(), 0);
}
