// Steady-state processing must not touch the heap. This file replaces the
// global allocation functions for the whole test program with counting
// versions; only the tests below read the counter.

// The replacements pair malloc with free on purpose; GCC cannot see that the
// two sides are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/eq3.hpp"
#include "dsp/saturation.hpp"
#include "dsp/signal_util.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace vk;

TEST(DspaAlloc, UnitsDoNotAllocateInSteadyState) {
  std::vector<float> x = vk::testing::to_float(vk::testing::sine(3100, 48000.0, 128, 0.7));
  for (int k = 0; k < 128; k += 9) x[k] *= 0.01f;  // some dynamics to chew on
  std::vector<std::unique_ptr<Effect>> units;
  auto eq = std::make_unique<EQ3>();
  eq->set("low_gain", 4.0);
  eq->set("mid_gain", -3.0);
  eq->set("high_gain", 6.0);
  units.push_back(std::move(eq));
  auto comp = std::make_unique<Compressor>();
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
    sat->set_bypass(false);
    sat->set("curve", curve);
    sat->set("mix", 0.5);
    units.push_back(std::move(sat));
  }
  for (auto& u : units) {
    Block in{x.data(), 128, 1};
    for (int i = 0; i < 10; ++i) u->run(in);
    const long before = g_allocations.load();
    float sink = 0.0f;
    for (int i = 0; i < 1000; ++i) sink += u->run(in).data[5];
    EXPECT_EQ(g_allocations.load() - before, 0) << u->name();
    EXPECT_TRUE(std::isfinite(sink));
  }
  // The counter does count: building a unit allocates.
  const long before = g_allocations.load();
  EQ3 probe;
  EXPECT_GT(g_allocations.load() - before, 0);
}
