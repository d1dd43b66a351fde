// Counts heap allocations made while the chain processes blocks in steady
// state (the counting allocation functions come from tests/alloc_counter.cpp).

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;

namespace {
// Runs a configured chain for 50 uncounted blocks, then returns how many heap allocations the next
// stretch of blocks made. The input is built once, before counting, and reused. Callers finish
// their set and set_smooth calls first, so whatever those allocate stays out of the result.
long allocations_over(Chain& c, int blocks) {
  OwnedBlock in = stereo_block(
      128, [](int k) { return sine(k, 220, 0.3); }, [](int k) { return sine(k, 331, 0.2); });
  for (int i = 0; i < 50; ++i) c.process_block(in);  // warm-up
  vk::test::AllocCounter counter;
  counter.start();
  for (int i = 0; i < blocks; ++i) c.process_block(in);
  return counter.stop();
}
}  // namespace

TEST(Allocations, BootChainProcessesWithoutTouchingTheHeap) {
  // Fatal, because a count of zero proves nothing without the counting functions.
  ASSERT_TRUE(vk::test::AllocCounter::linked());
  auto c = Chain::boot_chain();
  EXPECT_EQ(allocations_over(*c, 1000), 0);
}

TEST(Allocations, EveryUnitEngagedAndRampsInFlight) {
  auto c = Chain::boot_chain();
  // Walks the rack's own list of keys, so a unit added there is covered without a change here.
  for (const auto& k : RACK_ORDER) c->set(k, "bypass", false);
  c->set("engine", "autotune_scope", "mic1");
  c->set_smooth("reverb", "wet", 0.7);
  c->set_smooth("engine", "limiter_on", false);
  EXPECT_EQ(allocations_over(*c, 1000), 0);
}

TEST(Allocations, LiveRackWithAutotuneRemoved) {
  auto c = Chain::boot_chain();
  c->remove_autotune();
  c->set("echo", "ping_pong", true);
  EXPECT_EQ(allocations_over(*c, 1000), 0);
}
