#pragma once
// Natural logarithm and exponential of doubles several lanes at a time (two
// in an SSE2 or NEON register, four under AVX2), for the dynamics units' gain
// computers. Both reduce the
// argument through a small table so that a short polynomial suffices, and are
// branch-free so the compiler keeps them in vector registers (GCC and Clang
// vector extensions; elsewhere the units use the C library). Measured
// against the C library (tests/dsp/vecmath_test.cpp): exp within 2 ulp over
// [-708, 709]; log within 2 ulp, or 2^-52 absolute where |ln x| < 1 (the
// gain computers need the level's absolute error, a dB level's last digit).
// Special values follow the C library: NaN in, NaN out; log(+inf) = +inf,
// log(0) = -inf; exp(-inf) = 0, exp(+inf) = +inf. log takes normal x > 0.

#include <array>
#include <bit>
#include <cmath>

namespace vk::vec {

#if defined(__GNUC__)
#define VK_VECMATH_LANES 1
typedef double v2d __attribute__((vector_size(16)));
typedef unsigned long long v2u __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef unsigned long long v4u __attribute__((vector_size(32)));
// The four-lane forms are only ever inlined into functions built for AVX2;
// the warning about passing them by value elsewhere does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

/// The reduction tables: 2^(j/32) for exp; for log, c_i = 1 / m_i and
/// -ln(c_i) at the centres m_i = 1 + (i + 1/2) / 128 of the mantissa's 128
/// slices.
struct Tables {
  std::array<double, 32> exp2_j;
  std::array<double, 128> inv_m, log_m;
};
const Tables& tables();

/// Lanes of a vector type.
template <class V>
inline constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

/// The unsigned integer vector of the same shape: the bit fields below are
/// taken apart with logical shifts, which SSE2 and AVX2 have for 64-bit lanes
/// (their arithmetic shifts stop at 32 bits and would be emulated).
template <class V>
struct IntVec;
template <>
struct IntVec<v2d> {
  using type = v2u;
};
template <>
struct IntVec<v4d> {
  using type = v4u;
};
template <class V>
using IntOf = typename IntVec<V>::type;

/// Every lane set to `v`.
template <class V = v2d>
[[gnu::always_inline]] inline V splat(double v) {
  V r;
  for (int l = 0; l < kLanes<V>; ++l) r[l] = v;
  return r;
}

/// table[index[l]] in every lane l.
template <class V, class I>
[[gnu::always_inline]] inline V lookup(const double* table, I index) {
  V r;
  for (int l = 0; l < kLanes<V>; ++l) r[l] = table[index[l]];
  return r;
}

/// ln(x) in every lane (V is v2d or v4d).
/// `kSpecial` false: for callers that know every lane is normal, finite and
/// positive (the same values there, without the special cases' selects).
template <class V, bool kSpecial = true>
[[gnu::always_inline]] inline V log_v(V x, const Tables& t) {
  using I = IntOf<V>;
  const I bits = std::bit_cast<I>(x);
  // x = 2^k m, m in [1, 2); m = m_i (1 + r) with |r| < 1 / 256.
  const V m = std::bit_cast<V>((bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL);
  const I i = (bits >> 45) & 127;
  const V k =
      std::bit_cast<V>(((bits >> 52) & 0x7FF) | 0x4330000000000000ULL) - (4503599627370496.0 + 1023.0);
  const V r = m * lookup<V>(t.inv_m.data(), i) - 1.0;
  // ln(1 + r) to r^6 (remainder below 2e-18).
  V p = splat<V>(-1.0 / 6);
  p = p * r + 1.0 / 5;
  p = p * r - 1.0 / 4;
  p = p * r + 1.0 / 3;
  p = p * r - 1.0 / 2;
  const V lnr = r + (r * r) * p;
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  V y = (k * ln2_hi + lookup<V>(t.log_m.data(), i)) + (k * ln2_lo + lnr);
  if constexpr (kSpecial) {
    y = x == 0.0 ? splat<V>(-HUGE_VAL) : y;
    y = x == HUGE_VAL ? splat<V>(HUGE_VAL) : y;
    y = x != x ? x : y;
  }
  return y;
}

/// e^x in every lane (V is v2d or v4d); 0 below -708 (where e^x nears the subnormals) and
/// +inf above 709.
/// `kSpecial` false: for callers that know every lane lies in [-708, 709]
/// (the same values there, without the clamp and the special cases).
template <class V, bool kSpecial = true>
[[gnu::always_inline]] inline V exp_v(V x, const Tables& t) {
  using I = IntOf<V>;
  constexpr double k32_ln2 = 46.16624130844682771, shifter = 6755399441055744.0;  // 32 / ln 2, 1.5 * 2^52
  constexpr double ln2_32_hi = 6.93147180369123816490e-01 / 32, ln2_32_lo = 1.90821492927058770002e-10 / 32;
  V xc = x;
  if constexpr (kSpecial) xc = x < -708.0 ? splat<V>(-708.0) : (x > 709.0 ? splat<V>(709.0) : x);
  const V tt = xc * k32_ln2 + shifter;  // rounds 32 xc / ln 2 to the nearest integer n
  const V n = tt - shifter;
  const V r = (xc - n * ln2_32_hi) - n * ln2_32_lo;  // |r| <= ln 2 / 64
  // e^r to r^6 (remainder below 4e-18).
  V p = splat<V>(1.0 / 720);
  p = p * r + 1.0 / 120;
  p = p * r + 1.0 / 24;
  p = p * r + 1.0 / 6;
  p = p * r + 0.5;
  p = r + (r * r) * p;
  // n in two's complement (|n| < 32768 after the clamp); n + 1023 * 32 is
  // positive, so its logical shift by 5 is floor(n / 32) + 1023, the biased
  // exponent of the scale.
  const I ni = std::bit_cast<I>(tt) - std::bit_cast<unsigned long long>(shifter);
  const V two_j = lookup<V>(t.exp2_j.data(), ni & 31);
  const V scale = std::bit_cast<V>(((ni + 1023 * 32) >> 5) << 52);
  V y = (two_j + two_j * p) * scale;
  if constexpr (kSpecial) {
    y = x < -708.0 ? splat<V>(0.0) : y;
    y = x > 709.0 ? splat<V>(HUGE_VAL) : y;
    y = x != x ? x : y;
  }
  return y;
}

/// Two-lane names for callers without a choice of width.
[[gnu::always_inline]] inline v2d log2v(v2d x, const Tables& t) { return log_v(x, t); }
[[gnu::always_inline]] inline v2d exp2v(v2d x, const Tables& t) { return exp_v(x, t); }
#pragma GCC diagnostic pop
#endif

}  // namespace vk::vec
