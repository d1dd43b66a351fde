/*
 * Checks the attack/release follower against closed formulas and against a sample-by-sample
 * reference. An input above the envelope uses the attack pole, one below it the release pole, and
 * both poles share one output history. That history survives a change of times and is replaced
 * only by reset or by processing. The results depend on block size when the input crosses the
 * envelope inside a block.
 */
#include "dsp/envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/levels.hpp"

using namespace vk;

namespace {

std::vector<double> follow(AREnvelope& e, const std::vector<double>& u, int bs) {
  std::vector<double> out(u.size());
  for (std::size_t k = 0; k < u.size(); k += bs) {
    // The last block may be shorter than the others.
    int n = std::min<int>(bs, static_cast<int>(u.size() - k));
    e.process(u.data() + k, out.data() + k, n);
  }
  return out;
}

}  // namespace

TEST(AREnvelope, StepUpFollowsAttackAndStepDownFollowsRelease) {
  const double sr = 48000.0;
  AREnvelope e;
  e.set_times(0.010, 0.500, sr);
  std::vector<double> up(4800, 1.0);
  std::vector<double> env = follow(e, up, 128);
  int k90 = 0;
  while (env[k90] < 0.9) ++k90;
  // A step reaches 90% after attack * ln(10), which is 10 ms * 2.3026 = 23.03 ms.
  EXPECT_NEAR(k90 / sr * 1000.0, 23.03, 0.1);
  // Falling: exactly the release pole from the level reached.
  const double ar = onepole_alpha(0.5, sr);
  std::vector<double> down(256, 0.0);
  const double start = env.back();
  std::vector<double> fall = follow(e, down, 128);
  // With zero input the release step is just a multiplication by its pole.
  EXPECT_NEAR(fall[0], ar * start, 1e-15);
  EXPECT_NEAR(fall[255], std::pow(ar, 256) * start, 1e-12);
}

TEST(AREnvelope, ResetSeedsBothPoles) {
  const double sr = 48000.0;
  AREnvelope e;
  e.set_times(0.001, 0.2, sr);
  e.reset(0.001);
  double u[1] = {0.0}, out[1];
  e.process(u, out, 1);
  // The input 0 is below the seeded 0.001, so the release pole runs and must have been seeded too.
  EXPECT_DOUBLE_EQ(out[0], onepole_alpha(0.2, sr) * 0.001);
  e.reset();
  e.process(u, out, 1);
  EXPECT_EQ(out[0], 0.0);
}

TEST(AREnvelope, SameTimesAreANoOpAndStateIsKeptOnChange) {
  const double sr = 48000.0;
  AREnvelope e;
  e.set_times(0.01, 0.1, sr);
  std::vector<double> u(100, 0.5), out(100);
  e.process(u.data(), out.data(), 100);
  const double y = e.attack().y1();
  e.set_times(0.01, 0.1, sr);
  EXPECT_EQ(e.attack().y1(), y);
  e.set_times(0.02, 0.1, sr);
  EXPECT_EQ(e.attack().y1(), y);
  // The coefficient is stored with the sign of a difference equation whose feedback term is
  // subtracted, hence the minus.
  EXPECT_DOUBLE_EQ(e.attack().a1(), -onepole_alpha(0.02, sr));
}

TEST(AREnvelope, BlockBoundariesMatterOnlyWhenTheInputCrossesTheEnvelope) {
  const double sr = 48000.0;
  // A burst that rises and falls inside blocks.
  std::vector<double> u(2048, 0.0);
  // 300 and 900 are not multiples of 128, so both edges fall inside a block.
  for (int k = 300; k < 900; ++k) u[k] = 0.8;
  AREnvelope a, b;
  a.set_times(0.002, 0.05, sr);
  b.set_times(0.002, 0.05, sr);
  std::vector<double> e1 = follow(a, u, 1), e128 = follow(b, u, 128);
  // One-sample blocks: the classic per-sample switching follower.
  const double aa = onepole_alpha(0.002, sr), ar = onepole_alpha(0.05, sr);
  double y = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) {
    // On a tie the choice does not matter, since either pole then returns the same value.
    double al = u[k] > y ? aa : ar;
    y = (1.0 - al) * u[k] + al * y;
    ASSERT_NEAR(e1[k], y, 1e-12);
  }
  double diff = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) diff = std::max(diff, std::abs(e1[k] - e128[k]));
  // The two runs must differ, or this burst would not exercise the block dependence, but the gap
  // has to stay small.
  EXPECT_GT(diff, 0.0);
  EXPECT_LT(diff, 0.1);
  // Before the burst both are exactly zero.
  for (int k = 0; k < 300; ++k) ASSERT_EQ(e128[k], 0.0);
}

TEST(AREnvelope, EmptyBlockChangesNothing) {
  AREnvelope e;
  e.set_times(0.01, 0.1, 48000.0);
  e.reset(0.5);
  double u[1] = {0.0}, out[1] = {7.0};
  e.process(u, out, 0);
  // With a length of 0 neither the output buffer nor the seeded state may be touched.
  EXPECT_EQ(out[0], 7.0);
  EXPECT_EQ(e.release().y1(), 0.5);
}
