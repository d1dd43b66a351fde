#include "pitch/autotune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/error.hpp"
#include "voice_signals.hpp"

using namespace vk;
using vk::testing::steady_voice;

namespace {

constexpr int kBs = 128;

// Renders a signal through the unit block by block.
std::vector<float> render(Autotune& at, const std::vector<float>& x) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t i = 0; i + kBs <= x.size(); i += kBs) {
    Block out = at.run(Block{x.data() + i, kBs, 1});
    std::copy(out.data, out.data + kBs, y.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return y;
}

void tight(Autotune& at, const char* key = "A", const char* scale = "major") {
  at.set("strength", 1.0);
  at.set("retune_ms", 3);
  at.set("humanize", 0.0);
  at.set("key", key);
  at.set("scale", scale);
  at.set("formant_preserve", true);
}

// Median of |cents error| against `ref` over voiced frames from `from_s` on.
double median_error_cents(const std::vector<float>& y, double ref, double from_s) {
  const PitchTrack t = track(y.data(), static_cast<int>(y.size()));
  std::vector<double> err;
  for (std::size_t i = 0; i < t.f0.size(); ++i)
    if (t.time_s[i] >= from_s && t.voiced[i]) err.push_back(std::abs(hz_to_cents(t.f0[i], ref)));
  if (err.size() < 10) return 1e9;
  std::nth_element(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(err.size() / 2), err.end());
  return err[err.size() / 2];
}

}  // namespace

TEST(Autotune, CorrectsASharpNoteOntoTheScale) {
  Autotune at;
  tight(at);
  const double sharp = 220.0 * std::pow(2.0, 40.0 / 1200.0);  // 225.14 Hz
  const std::vector<float> x = steady_voice(sharp, 48000 * 3);
  const std::vector<float> y = render(at, x);
  const double err = median_error_cents(y, 220.0, 0.5);
  EXPECT_LE(err, 5.0);
  RecordProperty("median_cents_error", std::to_string(err));
  EXPECT_NEAR(at.applied_cents(), -40.0, 1.0);
  EXPECT_NEAR(at.target_hz(), 220.0, 1e-9);
  EXPECT_EQ(at.shifter().reads_clamped(), 0);
  // The input itself really was 40 cents sharp.
  EXPECT_NEAR(median_error_cents(x, 220.0, 0.5), 40.0, 0.5);
}
