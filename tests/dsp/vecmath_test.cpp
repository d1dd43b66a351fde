// The two- and four-lane ln and e^x against the C library: the error bounds
// vecmath.hpp states, over random arguments spanning their ranges, and the
// special values.

#include "dsp/vecmath.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#if defined(VK_VECMATH_LANES)

using namespace vk::vec;

namespace {

int64_t ulps(double a, double b) {
  if (a == b) return 0;
  auto key = [](double v) {
    const int64_t i = std::bit_cast<int64_t>(v);
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
  };
  return std::abs(key(a) - key(b));
}

}  // namespace

TEST(VecMath, LogWithinTwoUlpOrTwoToTheMinus52) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wide(-1020.0, 1020.0), near_one(-1.5, 1.5);
  int64_t worst_ulps = 0;
  double worst_abs = 0.0;
  for (int i = 0; i < 400000; ++i) {
    const v2d x{std::exp2(wide(rng)), std::exp2(near_one(rng))};
    const v2d y = log2v(x, tables());
    for (int l = 0; l < 2; ++l) {
      const double want = std::log(x[l]);
      if (std::abs(want) < 1.0)
        worst_abs = std::max(worst_abs, std::abs(y[l] - want));
      else
        worst_ulps = std::max(worst_ulps, ulps(y[l], want));
    }
  }
  EXPECT_LE(worst_ulps, 2);
  EXPECT_LE(worst_abs, std::ldexp(1.0, -52));
}

TEST(VecMath, FormsWithoutSpecialCasesGiveTheSameValuesInTheirDomain) {
  // The gain computer takes the forms without the special-case selects when
  // every lane is a finite positive level (ln) or lies in [-708, 709] (e^x);
  // there they must be the checked forms bit for bit, the ends included.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> octaves(-1020.0, 1020.0), range(-708.0, 709.0);
  int differing = 0;
  for (int i = 0; i < 200000; ++i) {
    const v2d x{std::exp2(octaves(rng)),
                i == 0 ? std::numeric_limits<double>::max() : std::exp2(octaves(rng))};
    const v2d e{i == 0 ? -708.0 : range(rng), i == 0 ? 709.0 : range(rng)};
    const v2d a = log_v<v2d, false>(x, tables()), b = log_v<v2d, true>(x, tables());
    const v2d c = exp_v<v2d, false>(e, tables()), d = exp_v<v2d, true>(e, tables());
    for (int l = 0; l < 2; ++l)
      differing += std::bit_cast<uint64_t>(a[l]) != std::bit_cast<uint64_t>(b[l]) ||
                   std::bit_cast<uint64_t>(c[l]) != std::bit_cast<uint64_t>(d[l]);
  }
  EXPECT_EQ(differing, 0);
}

TEST(VecMath, ExpWithinTwoUlp) {
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> wide(-708.0, 709.0), small(-2.0, 2.0);
  int64_t worst = 0;
  for (int i = 0; i < 400000; ++i) {
    const v2d x{wide(rng), small(rng)};
    const v2d y = exp2v(x, tables());
    for (int l = 0; l < 2; ++l) worst = std::max(worst, ulps(y[l], std::exp(x[l])));
  }
  EXPECT_LE(worst, 2);
}

TEST(VecMath, SpecialValuesFollowTheCLibrary) {
  const double inf = HUGE_VAL, nan = std::numeric_limits<double>::quiet_NaN();
  const v2d a = log2v(v2d{0.0, inf}, tables()), b = log2v(v2d{nan, 1.0}, tables());
  EXPECT_EQ(a[0], -inf);
  EXPECT_EQ(a[1], inf);
  EXPECT_TRUE(std::isnan(b[0]));
  EXPECT_LE(std::abs(b[1]), std::ldexp(1.0, -52));  // ln 1, within the stated absolute bound
  const v2d c = exp2v(v2d{-inf, inf}, tables()), d = exp2v(v2d{nan, 0.0}, tables());
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], inf);
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_EQ(d[1], 1.0);
  const v2d e = exp2v(v2d{-720.0, 720.0}, tables());
  EXPECT_EQ(e[0], 0.0);
  EXPECT_EQ(e[1], inf);
}

#endif
