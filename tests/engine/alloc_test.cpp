// NOLINTBEGIN: the replaced operator new pairs with free() by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Counts heap allocations made while the chain processes blocks in steady
// state. The replaced global operator new counts only while armed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vk;
using namespace vk::test;

namespace {
long allocations_over(Chain& c, int blocks) {
  OwnedBlock in = stereo_block(128, [](int k) { return sine(k, 220, 0.3); }, [](int k) { return sine(k, 331, 0.2); });
  for (int i = 0; i < 50; ++i) c.process_block(in);  // warm-up
  g_allocs = 0;
  g_armed = true;
  for (int i = 0; i < blocks; ++i) c.process_block(in);
  g_armed = false;
  return g_allocs.load();
}
}  // namespace

TEST(Allocations, BootChainProcessesWithoutTouchingTheHeap) {
  auto c = Chain::boot_chain();
  EXPECT_EQ(allocations_over(*c, 1000), 0);
}

TEST(Allocations, EveryUnitEngagedAndRampsInFlight) {
  auto c = Chain::boot_chain();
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
