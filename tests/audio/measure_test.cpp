/*
 * Checks the round-trip latency measurement without a sound card. A synthetic recording is built
 * by adding a scaled click to repeatable noise at a known offset, and the analysis must return
 * that offset or report nothing. The click's shape and the field order of the JSON result are
 * pinned separately.
 */
#include "audio/measure.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vk;

namespace {

// What the input would hold if the output came back `delay` samples late,
// scaled by `gain`, over a noise floor from a fixed LCG.
std::vector<float> looped_back(const std::vector<float>& click, int n, int lead, int delay, float gain,
                               float noise = 0.0f) {
  std::vector<float> x(n, 0.0f);
  unsigned state = 12345u;
  for (int i = 0; i < n; ++i) {
    // Unsigned overflow wraps, so the sequence is the same on every run. The top 24 bits divided
    // by 2^24 lie in [0, 1), and a noise of 0.01 therefore spans -0.005 to 0.005.
    state = state * 1664525u + 1013904223u;
    x[i] = noise * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
  }
  // The part of the click that would run past the end is cut off. Nothing guards the front, so
  // lead + delay must not be negative; the -500 used below still starts at 11500.
  for (std::size_t i = 0; i < click.size(); ++i)
    if (lead + delay + static_cast<int>(i) < n) x[lead + delay + i] += gain * click[i];
  return x;
}

}  // namespace

TEST(RoundTripClick, HannShapeAndLength) {
  auto c = roundtrip_click(48000, 0.25);
  ASSERT_EQ(c.size(), 96u);
  EXPECT_FLOAT_EQ(c.front(), 0.0f);
  EXPECT_FLOAT_EQ(c.back(), 0.0f);
  // Mirrored indexes add up to 95, the last index of 96 points.
  EXPECT_FLOAT_EQ(c[10], c[85]);  // symmetric
  float peak = *std::max_element(c.begin(), c.end());
  // With an even number of points none falls on the exact centre, so the largest sample is just
  // under 0.25 (about 0.2499).
  EXPECT_NEAR(peak, 0.25f, 0.0005f);
  EXPECT_EQ(roundtrip_click(44100, 0.25).size(), 88u);
  EXPECT_EQ(roundtrip_click(2000, 0.25).size(), 8u);  // never fewer than 8 points
}

TEST(RoundTripAnalysis, FindsTheDelay) {
  const int rate = 48000, n = 72000, lead = 12000;
  auto click = roundtrip_click(rate, 0.25);
  for (int delay : {1, 256, 480, 3000}) {
    auto found = find_click(looped_back(click, n, lead, delay, 0.5f, 0.01f), click, lead);
    ASSERT_TRUE(found.delay_samples.has_value()) << delay;
    EXPECT_EQ(*found.delay_samples, delay);
    EXPECT_GE(found.confidence_snr, 6.0);
    EXPECT_GT(found.noise_rms, 0.0);
    EXPECT_LT(found.noise_rms, 0.01);
  }
}

TEST(RoundTripAnalysis, NotFound) {
  const int n = 72000, lead = 12000;
  auto click = roundtrip_click(48000, 0.25);
  auto silent = find_click(std::vector<float>(n, 0.0f), click, lead);
  EXPECT_FALSE(silent.delay_samples.has_value());
  EXPECT_EQ(silent.confidence_snr, 0.0);
  EXPECT_EQ(silent.input_rms, 0.0);
  // A peak at or before the lead is no round trip.
  EXPECT_FALSE(find_click(looped_back(click, n, lead, -500, 0.5f), click, lead).delay_samples.has_value());
  // Delay 0 is the boundary: it is rejected here, while a delay of 1 is accepted in the test
  // above.
  EXPECT_FALSE(find_click(looped_back(click, n, lead, 0, 0.5f), click, lead).delay_samples.has_value());
  // Noise alone gives a low SNR.
  EXPECT_FALSE(
      find_click(looped_back(click, n, lead, 480, 0.0f, 0.5f), click, lead).delay_samples.has_value());
  // A recording shorter than the click.
  EXPECT_FALSE(find_click(std::vector<float>(50, 0.1f), click, lead).delay_samples.has_value());
}

TEST(RoundTripResult, WireFieldsInOrder) {
  RoundTripResult r;
  r.samplerate = 48000;
  r.measured_samples = 480;
  // 480 samples at 48000 Hz are 10 ms.
  r.measured_roundtrip_ms = 1000.0 * 480 / 48000;
  r.ok = true;
  Json j = r.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"samplerate", "blocksize", "input", "output", "input_name",
                                            "output_name", "reported_latency_ms", "measured_roundtrip_ms",
                                            "measured_samples", "confidence_snr", "xruns", "input_rms",
                                            "noise_rms", "ok", "hint"}));
  EXPECT_EQ(j["measured_roundtrip_ms"], 10.0);
  RoundTripResult missing;
  EXPECT_TRUE(missing.to_json()["measured_samples"].is_null());
  EXPECT_TRUE(missing.to_json()["measured_roundtrip_ms"].is_null());
}
