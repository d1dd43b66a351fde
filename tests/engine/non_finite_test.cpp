// Non-finite samples: a glitching driver or a damaged file must never latch a
// unit's state or reach the output.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc_counter.hpp"
#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Two seconds of a 330 Hz tone on both microphones with one bad sample at 0.5 s.
std::vector<float> run_tone_with_one_bad_sample(Chain& c, float bad, int& bad_blocks) {
  const int n = c.blocksize(), total = 96000, at = 24000;
  std::vector<float> out;
  bad_blocks = 0;
  for (int start = 0; start < total; start += n) {
    OwnedBlock in = stereo_block(
        n, [&](int k) { return sine(start + k, 330, 0.3); },
        [&](int k) { return sine(start + k, 330, 0.3); });
    if (at >= start && at < start + n) {
      in.samples[at - start] = bad;
      in.samples[n + at - start] = bad;
    }
    Block y = c.process_block(in);
    if (!all_finite(y)) ++bad_blocks;
    out.insert(out.end(), y.channel(0), y.channel(0) + n);
  }
  return out;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

}  // namespace

TEST(NonFinite, OneBadInputSampleIsSilenceAndTheRackPlaysOn) {
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 3e38f};  // the last overflows the mic gain
  for (bool limiter : {true, false}) {
    for (float bad : bads) {
      auto c = Chain::boot_chain();
      for (const auto& k : {"eq3", "compressor", "deesser", "flanger", "echo", "reverb"})
        c->set(k, "bypass", false);
      c->set("engine", "limiter_on", limiter);
      int bad_blocks = 0;
      std::vector<float> y = run_tone_with_one_bad_sample(*c, bad, bad_blocks);
      EXPECT_EQ(bad_blocks, 0) << bad << " limiter " << limiter;
      // The last half second still carries the tone.
      EXPECT_GT(rms(y, 72000, 96000), 0.05) << bad << " limiter " << limiter;
    }
  }
}

TEST(NonFinite, AUnitFedANonFiniteBlockStartsOverByTheNextBlockWithoutTheHeap) {
  // The bus entry skips the input scrub, so each unit meets the bad samples itself.
  ASSERT_TRUE(AllocCounter::linked());
  const int n = 128;
  auto tone_block = [&](int b) {
    OwnedBlock tone(n, 1);
    for (int k = 0; k < n; ++k) tone.samples[k] = sine(b * n + k, 330, 0.3);
    return tone;
  };
  OwnedBlock poison = tone_block(0);
  poison.samples[17] = std::numeric_limits<float>::quiet_NaN();
  poison.samples[90] = std::numeric_limits<float>::infinity();
  std::vector<OwnedBlock> tones;
  for (int b = 0; b < 400; ++b) tones.push_back(tone_block(b));
  for (const auto& key : RACK_ORDER) {
    auto c = Chain::boot_chain();
    bypass_all(*c);
    c->set(key, "bypass", false);
    c->set("engine", "limiter_on", false);
    for (int b = 0; b < 50; ++b) c->process_bus(tones[b]);
    AllocCounter counter;
    counter.start();
    c->process_bus(poison);
    double energy = 0;
    int bad_blocks = 0;
    for (int b = 1; b < 400; ++b) {
      Block y = c->process_bus(tones[b]);
      if (!all_finite(y)) ++bad_blocks;
      if (b >= 300)
        for (size_t i = 0; i < y.size(); ++i) energy += static_cast<double>(y.data[i]) * y.data[i];
    }
    EXPECT_EQ(counter.stop(), 0) << key;
    EXPECT_EQ(bad_blocks, 0) << key;
    EXPECT_GT(energy, 1.0) << key << " fell silent";
  }
}
