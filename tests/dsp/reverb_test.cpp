/*
 * Checks the reverb through its line lengths, the place and size of its first echo, and the energy
 * of its tail. A Reverb2 keeps that tail in its lines between render calls, so many tests first
 * fill it, then change a setting, then listen with silence as input. Setting dry to 0 leaves just
 * the wet signal to measure. Left and right run through separate banks, 0 and 1, which meet only
 * in the width mix. The damping filter and the room-size mapping are checked on their own through
 * static functions.
 */
#include "dsp/reverb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "base/error.hpp"
#include "fx_test_util.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Looks for an exact non-zero, so it finds the first echo however faint. A silent channel gives
// -1.
int first_nonzero(const Signal& s, int c = 0) {
  for (int i = 0; i < s.frames; ++i)
    if (s.at(i, c) != 0.0f) return i;
  return -1;
}

// Sum of squares over [from, to), with the product taken in double so that faint tails are not
// lost to float rounding.
double energy(const Signal& s, int from, int to, int c = 0) {
  double e = 0;
  for (int i = from; i < to; ++i) e += static_cast<double>(s.at(i, c)) * s.at(i, c);
  return e;
}

}  // namespace

// Lengths grow with the rate and are cut to whole samples: 1116 * 48000 / 44100 = 1214.7 gives
// 1214. An allpass is also held to at least one sample more than the block, so at 1024 all four
// become 1025, while the combs listed are longer than that already.
TEST(Reverb, LineLengthsFollowRateAndBlockSize) {
  struct Case {
    double sr;
    int bs;
    std::array<int, 8> left, right;
    std::array<int, 4> apl, apr;
  };
  const Case cases[] = {
      {44100,
       128,
       {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
       {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640},
       {556, 441, 341, 225},
       {579, 464, 364, 248}},
      {48000,
       128,
       {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760},
       {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785},
       {605, 480, 371, 244},
       {630, 505, 396, 269}},
      {48000,
       1024,
       {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760},
       {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785},
       {1025, 1025, 1025, 1025},
       {1025, 1025, 1025, 1025}},
  };
  for (const Case& c : cases) {
    Reverb2 r(c.sr, c.bs);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(r.comb_delay(0, i), c.left[i]) << c.sr << "/" << c.bs << " comb " << i;
      EXPECT_EQ(r.comb_delay(1, i), c.right[i]) << c.sr << "/" << c.bs << " comb " << i;
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(r.allpass_delay(0, i), c.apl[i]) << c.sr << "/" << c.bs << " allpass " << i;
      EXPECT_EQ(r.allpass_delay(1, i), c.apr[i]) << c.sr << "/" << c.bs << " allpass " << i;
    }
  }
}

TEST(Reverb, WetZeroIsTheInputItselfOrScaledByDry) {
  Reverb2 r;
  r.set("wet", 0.0);
  Signal x = noise(128);
  Block in{x.data.data(), 128, 1};
  EXPECT_TRUE(same_block(r.run(in), in));
  r.set("dry", 0.5);
  Block out = r.run(in);
  EXPECT_FALSE(same_block(out, in));
  // With wet at 0 and dry at 0.5 the output is a plain scaling, exact because halving a float of
  // this size loses nothing.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out.data[i], x.data[i] * 0.5f);
  EXPECT_EQ(r.latency_samples(), 0);
}

TEST(Reverb, FirstWetSampleOfAMonoImpulse) {
  // (pre-delay ms, where the first comb's echo lands)
  const std::pair<double, int> cases[] = {{0.0, 1214}, {20.0, 1214 + 960}, {1.0, 1214 + 129}};
  for (auto [pre, at] : cases) {
    Reverb2 r;
    r.set("pre_delay_ms", pre);
    r.set("dry", 0.0);
    Signal y = render(r, impulse(4096), 128);
    ASSERT_EQ(y.channels, 1);
    EXPECT_EQ(first_nonzero(y), at) << "pre " << pre;
    // The shortest comb answers alone here, as the next one follows 79 samples later (1293 against
    // 1214). The expected value is 0.4 / 8 * 0.12 = 0.006.
    EXPECT_NEAR(y.at(at), 0.4 / 8 * 0.12, 1e-8) << "pre " << pre;
  }
}

TEST(Reverb, StereoWidthCrossMix) {
  // Impulse on the left only.
  Signal x(6000, 2);
  x.at(0, 0) = 1.0f;
  Reverb2 wide;
  wide.set("dry", 0.0);
  Signal y = render(wide, x, 128);
  ASSERT_EQ(y.channels, 2);
  EXPECT_GT(energy(y, 0, 6000, 0), 0.0);
  EXPECT_EQ(energy(y, 0, 6000, 1), 0.0);  // width 1: no cross-mix

  // A second reverb starting from silence gets the same impulse, so its output can be compared
  // with the wide one sample by sample.
  Reverb2 narrow;
  narrow.set("dry", 0.0);
  narrow.set("width", 0.0);
  Signal z = render(narrow, x, 128);
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(z.at(i, 0), z.at(i, 1)) << i;
  // Both carry (wl + wr) / 2 = half the wide left channel (wr is silent).
  for (int i = 0; i < 6000; ++i) ASSERT_NEAR(z.at(i, 0), 0.5 * y.at(i, 0), 1e-7) << i;
}

TEST(Reverb, MonoBlocksLeaveTheRightBankSilent) {
  Reverb2 r;
  r.set("dry", 0.0);
  render(r, noise(4800), 128);  // mono: bank 0 only
  // Now stereo with silence on the right: width 1 keeps the banks apart, so
  // the right output can only be what the right bank held.
  Signal s(4800, 2);
  Signal y = render(r, s, 128);
  EXPECT_GT(energy(y, 0, 4800, 0), 0.0);
  EXPECT_EQ(energy(y, 0, 4800, 1), 0.0);
}

TEST(Reverb, FreezeSustainsAndAdmitsNothing) {
  Signal note = noise(9600);
  for (bool freeze : {false, true}) {
    Reverb2 r;
    r.set("dry", 0.0);
    r.set("pre_delay_ms", 0);
    render(r, note, 128);
    // Switched after the note has filled the lines, so both runs start from the same tail and
    // differ in the freeze setting alone.
    r.set("freeze", freeze);
    Signal tail = render(r, Signal(96000, 1), 128);
    // Over one second late in the tail: the room-size feedback loses about
    // 99 % of the energy; frozen, only the damping's slow loss of the upper
    // frequencies remains.
    const double early = energy(tail, 38400, 48000), late = energy(tail, 86400, 96000);
    if (freeze)
      EXPECT_GT(late, 0.5 * early);
    else
      EXPECT_LT(late, 0.02 * early);
  }
  Reverb2 silent;
  silent.set("freeze", true);
  silent.set("dry", 0.0);
  Signal y = render(silent, note, 128);
  EXPECT_EQ(energy(y, 0, 9600), 0.0);  // frozen from silence: input never enters
}

// For the values from 0.45 to 0.99 the count is the smallest n with d^n below 0.02, but at least
// 8: 0.9^37 is 0.0203 and 0.9^38 is 0.0182, so 38. At 1.0 the powers don't shrink and a fixed 256
// applies; a negative value gets the minimum.
TEST(Reverb, DampingFir) {
  const std::pair<double, int> taps[] = {{0.0, 8},    {0.45, 8},  {0.6, 8},   {0.7, 11},
                                         {0.8, 18},   {0.9, 38},  {0.95, 77}, {0.97, 129},
                                         {0.99, 390}, {1.0, 256}, {-1.0, 8}};
  for (auto [d, n] : taps) EXPECT_EQ(Reverb2::damping_taps(d), n) << d;
  // Near 1 the derived count would run into millions; it is held at the bound.
  EXPECT_EQ(Reverb2::damping_taps(0.996), 977);
  EXPECT_EQ(Reverb2::damping_taps(0.999), Reverb2::MAX_TAPS);
  EXPECT_EQ(Reverb2::damping_taps(0.999999), Reverb2::MAX_TAPS);

  auto f0 = Reverb2::fir(0.0);
  // The newest sample has the last place, so a single 1 at the end passes the signal unchanged: no
  // damping.
  EXPECT_EQ(f0, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1}));
  auto f1 = Reverb2::fir(1.0);
  ASSERT_EQ(f1.size(), 256u);
  // At full damping the weights are equal, a plain average over 256 samples that still sums to 1.
  for (float c : f1) EXPECT_EQ(c, 1.0f / 256);
  auto f9 = Reverb2::fir(0.9);
  ASSERT_EQ(f9.size(), 38u);
  EXPECT_NEAR(std::accumulate(f9.begin(), f9.end(), 0.0), 1.0, 1e-6);
  EXPECT_GT(f9.back(), f9.front());  // reversed: the largest weight last
  // Neighbouring weights differ by the factor d, so the weight before the last is 0.9 times the
  // last.
  EXPECT_NEAR(f9[36] / f9[37], 0.9, 1e-6);
}

TEST(Reverb, RoomSizeMapsOntoCombFeedback) {
  EXPECT_DOUBLE_EQ(Reverb2::room_size_to_feedback(0.0), 0.7);
  EXPECT_DOUBLE_EQ(Reverb2::room_size_to_feedback(1.0), 0.98);
  // The mapping is a straight line, 0.7 + 0.28 * room: 0.7 + 0.28 * 0.82 = 0.9296. The inverse
  // must undo it over the whole range, ends included.
  EXPECT_NEAR(Reverb2::room_size_to_feedback(0.82), 0.9296, 1e-12);
  for (double r : {0.0, 0.3, 0.82, 1.0})
    EXPECT_NEAR(Reverb2::feedback_to_room_size(Reverb2::room_size_to_feedback(r)), r, 1e-12);
}

TEST(Reverb, DampingChangesKeepRunningWithoutNaN) {
  Reverb2 r;
  Signal x = noise(128 * 40);
  // One reverb runs through the whole list, so the filter length jumps while the lines are full:
  // 8, 38, 256, 8, 390 and 8 taps.
  for (double d : {0.45, 0.9, 1.0, 0.0, 0.99, 0.3}) {
    r.set("damping", d);
    Signal y = render(r, x, 128);
    EXPECT_TRUE(all_finite(y)) << d;
    // Read after the render, once blocks have run with the new damping.
    EXPECT_EQ(r.comb_taps(0), Reverb2::damping_taps(d));
  }
}

TEST(Reverb, RefusesValuesOutsideTheTable) {
  Reverb2 r;
  // Each value is refused for its range except the last: freeze wants a boolean, and the number 1
  // is not accepted for one.
  for (auto [name, bad] : std::vector<std::pair<std::string, Json>>{
           {"room_size", 1.01}, {"damping", -0.1}, {"pre_delay_ms", 200.5}, {"wet", 2}, {"freeze", 1}}) {
    Json before = r.get(name);
    EXPECT_THROW(r.set(name, bad), ValueError) << name;
    EXPECT_EQ(r.get(name), before) << name;
  }
}

TEST(Reverb, BypassHoldsTheTail) {
  Reverb2 r;
  r.set("dry", 0.0);
  r.set("pre_delay_ms", 0);
  Signal imp = impulse(128);
  // The first echo comes after 1214 samples, so after this one block the impulse is still wholly
  // inside the lines when bypass begins.
  render(r, imp, 128);
  r.set_bypass(true);
  Signal x = noise(128 * 20);
  Block in{x.data.data(), 128, 1};
  EXPECT_TRUE(same_block(r.run(in), in));
  render(r, x, 128);  // bypassed: nothing enters
  r.set_bypass(false);
  // Reference: the same impulse followed directly by silence.
  Reverb2 ref;
  ref.set("dry", 0.0);
  ref.set("pre_delay_ms", 0);
  render(ref, imp, 128);
  // Equality to the bit shows that bypass stopped the lines: had they kept turning during the 20
  // blocks, the echoes would come early or be gone.
  Signal a = render(r, Signal(4096, 1), 128), b = render(ref, Signal(4096, 1), 128);
  EXPECT_EQ(a.data, b.data);
}

TEST(Reverb, EveryLegalRateAndBlockSize) {
  Reverb2 r;
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    for (int bs : {1, 7, 128, 1024}) {
      r.set_rate(sr, bs);
      EXPECT_EQ(r.sr(), sr);
      // The minimum length must follow each block size given to set_rate: the shortest allpass has
      // to reach at least 1025 at 1024.
      EXPECT_GE(r.allpass_delay(0, 3), bs + 1);
      Signal x = noise(4096, 2);
      Signal y = render(r, x, bs);
      EXPECT_TRUE(all_finite(y)) << sr << "/" << bs;
      EXPECT_GT(energy(y, 0, 4096), 0.0);
    }
  }
}

// Both reverbs are built with the default block size. A block of 512 must give exactly the samples
// that four blocks of 128 give.
TEST(Reverb, BlocksLongerThanConfiguredRunInPieces) {
  Signal x = noise(4096);
  Reverb2 a, b;
  Signal ya = render(a, x, 128), yb = render(b, x, 512);
  EXPECT_EQ(ya.data, yb.data);
}
