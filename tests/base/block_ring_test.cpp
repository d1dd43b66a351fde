// The lock-free ring of preallocated blocks: order, capacity, shapes, and a
// producer and a consumer on two threads.

#include "base/block_ring.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace vk;

namespace {

// Sample i holds first + i across all channels, so any sample read back shows which block it came
// from and where it stood.
OwnedBlock filled(int frames, int channels, float first) {
  OwnedBlock b(frames, channels);
  for (std::size_t i = 0; i < b.samples.size(); ++i) b.samples[i] = first + static_cast<float>(i);
  return b;
}

}  // namespace

TEST(BlockRing, HoldsExactlyItsSlotsInOrderAcrossWrapAround) {
  BlockRing ring(3, 8);
  float next_in = 0, next_out = 0;
  for (int round = 0; round < 10; ++round) {
    // Blocks alternate between one and two channels and start 100 apart. The second block of round
    // 0 holds 100 to 115, so its last sample is 1 * 100 + 8 * 2 - 1 = 115.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.try_push(filled(8, 1 + i % 2, next_in++ * 100)));
    EXPECT_FALSE(ring.try_push(filled(8, 1, -1)));  // full
    EXPECT_EQ(ring.queued(), 3);
    for (int i = 0; i < 3; ++i) {
      Block b = ring.front();
      ASSERT_NE(b.data, nullptr);
      EXPECT_EQ(b.frames, 8);
      EXPECT_EQ(b.channels, 1 + i % 2);
      EXPECT_EQ(b.at(7, b.channels - 1), next_out * 100 + 8 * b.channels - 1);
      ++next_out;
      ring.pop();
    }
    EXPECT_EQ(ring.front().data, nullptr);  // empty
  }
}

TEST(BlockRing, ShapesThatDoNotFitAreRefusedAndMonoWidens) {
  BlockRing ring(4, 16, 2);
  EXPECT_FALSE(ring.try_push(filled(17, 1, 0)));  // longer than a slot
  EXPECT_FALSE(ring.try_push(filled(4, 3, 0)));   // more channels than a slot
  // The second argument asks for two channels, so the mono samples 10 to 13 must appear in both.
  EXPECT_TRUE(ring.try_push(filled(4, 1, 10), 2));
  Block wide = ring.front();
  ASSERT_EQ(wide.channels, 2);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(wide.at(k, 0), 10.0f + k);
    EXPECT_EQ(wide.at(k, 1), 10.0f + k);
  }
  ring.pop();
  ring.try_push(filled(2, 1, 0));
  ring.try_push(filled(2, 1, 0));
  ring.clear();
  EXPECT_EQ(ring.queued(), 0);
}

TEST(BlockRing, AProducerAndAConsumerOnTwoThreadsLoseNothing) {
  BlockRing ring(8, 64);
  constexpr int kBlocks = 100000;
  std::thread producer([&] {
    OwnedBlock b(64, 1);
    for (int n = 0; n < kBlocks;) {
      for (auto& s : b.samples) s = static_cast<float>(n);
      // A full ring refuses the block, and n stays put so that the same block is offered again.
      if (ring.try_push(b)) ++n;
    }
  });
  int seen = 0, torn = 0;
  while (seen < kBlocks) {
    Block b = ring.front();
    if (!b.data) continue;
    // Every sample carries its block's number, so a lost, repeated or half-written block shows up
    // as a mismatch. Floats hold whole numbers up to 100000 exactly.
    for (int k = 0; k < b.frames; ++k) torn += b.at(k) != static_cast<float>(seen);
    ring.pop();
    ++seen;
  }
  producer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(ring.queued(), 0);
}
