// Counts heap allocations made by the audio path, through the shared counting
// allocator linked into test_pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "alloc_counter.hpp"
#include "pitch/autotune.hpp"
#include "voice_signals.hpp"

using namespace vk;

// The control for the zero below: one allocation is the vector object, the other its storage for
// 100 ints. The delete adds nothing, so frees are not counted.
TEST(AudioPathAllocations, CounterSeesAllocations) {
  ASSERT_TRUE(vk::test::AllocCounter::linked());
  vk::test::AllocCounter scope;
  scope.start();
  std::vector<int>* volatile v = new std::vector<int>(100);  // volatile: the pair cannot be elided
  delete v;
  EXPECT_EQ(scope.stop(), 2);
}

TEST(AudioPathAllocations, NoneAcrossAThousandBlocksWithGeometryChanges) {
  Autotune at;
  at.set("strength", 1.0);
  at.set("humanize", 0.5);
  at.set("key", "A");
  // Covers 300 warm-up blocks plus 1000 counted ones. The voice glides from 180 Hz up to about 509
  // Hz (180 * 2^1.5).
  const int n = 128 * 1300;
  const std::vector<float> x =
      vk::testing::harmonic_voice([n](int i) { return 180.0 * std::pow(2.0, 1.5 * i / n); }, n);
  int b = 0;
  for (; b < 300; ++b) at.run(Block{x.data() + b * 128, 128, 1});  // warm-up

  // Parameter writes come from a control thread; only the blocks are counted.
  struct Change {
    int at_block;
    const char* name;
    Json value;
  };
  // Must stay sorted by at_block: the cursor looks only at the next entry, so one listed too late
  // would never be applied, nor would those after it.
  const std::vector<Change> changes{{100, "voice_range", "bass"},
                                    {200, "formant_preserve", false},
                                    {300, "max_shift_semitones", 7},
                                    {400, "voice_range", "soprano"},
                                    {500, "strength", 0.0},
                                    {550, "strength", 0.8},
                                    {600, "bypass", true},
                                    {650, "bypass", false},
                                    {700, "formant_preserve", true},
                                    {750, "voice_range", "tenor"},
                                    {800, "unvoiced_passthrough", false},
                                    {900, "retune_ms", 0}};
  long counted = 0;
  std::size_t next = 0;
  for (int k = 0; k < 1000; ++k, ++b) {
    while (next < changes.size() && changes[next].at_block == k) {
      at.set(changes[next].name, changes[next].value);
      ++next;
    }
    // A new counter for each block, started after the parameter writes, keeps their allocations
    // out of the sum.
    vk::test::AllocCounter scope;
    scope.start();
    at.run(Block{x.data() + b * 128, 128, 1});
    counted += scope.stop();
  }
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(at.shifter().fmin(), 110.0);  // the last change really landed
  // Guards against a hollow pass: idle or unvoiced blocks would do less work and could hide an
  // allocation.
  EXPECT_GT(at.voiced_blocks(), 900);
}
