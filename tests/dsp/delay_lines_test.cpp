#include "dsp/delay_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.hpp"

using namespace vk;

namespace {

// Streams `x` through a ring in blocks, reading `delay` before each write.
std::vector<float> ring_delay(const std::vector<float>& x, int size, int delay, int block) {
  Ring r(size);
  std::vector<float> out(x.size()), tmp(static_cast<std::size_t>(block));
  for (std::size_t s = 0; s < x.size(); s += block) {
    int n = static_cast<int>(std::min<std::size_t>(block, x.size() - s));
    r.read_delayed(delay, n, out.data() + s);
    r.write(x.data() + s, n);
  }
  return out;
}

}  // namespace

TEST(Ring, ReadBeforeWriteDelaysExactlyAcrossTheWrap) {
  std::vector<float> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  // size 130 forces many wraps; delays from n up to the size.
  for (int delay : {32, 77, 130}) {
    auto y = ring_delay(x, 130, delay, 32);
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(y[i], i < static_cast<std::size_t>(delay) ? 0.0f : x[i - delay])
          << "delay " << delay << " i " << i;
  }
}

TEST(Ring, WriteConvertsToSinglePrecisionAndResetSilences) {
  Ring r(8);
  const double x[2] = {0.1, 1.0 + 1e-12};
  r.write(x, 2);
  float out[2];
  r.read_delayed(2, 2, out);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(r.write_pos(), 2);
  r.reset();
  r.read_delayed(2, 2, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(r.write_pos(), 0);
}

TEST(Comb, PassThroughFirRecirculatesEveryDelayPlusSeven) {
  // fir (0,...,0,1) is a pure 7-sample delay inside the loop.
  Comb c(50, 8, 16);
  std::vector<float> fir(8, 0.0f);
  fir[7] = 1.0f;
  std::vector<float> out;
  std::vector<float> x(16, 0.0f), y(16);
  for (int b = 0; b < 20; ++b) {
    x[0] = b == 0 ? 1.0f : 0.0f;
    c.process(x.data(), 16, 0.5f, fir, y.data());
    out.insert(out.end(), y.begin(), y.end());
  }
  // Echoes every 50 + 7 samples, halving; nothing anywhere else.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool echo = i >= 50 && (i - 50) % 57 == 0;
    const float want = echo ? std::ldexp(1.0f, -static_cast<int>((i - 50) / 57)) : 0.0f;
    ASSERT_EQ(out[i], want) << i;
  }
}

TEST(Comb, MatchesTheSampleBySampleLoopForAnyBlockCut) {
  // Reference: z[t] = v[t - D], damped[t] = sum_j fir[j] z[t - j] (in tap
  // order, 32-bit), v[t] = x[t] + fb * damped[t].
  const int delay = 300, taps = 37, total = 3000;
  std::vector<float> fir(taps), x(total);
  for (int j = 0; j < taps; ++j) fir[j] = 0.9f / taps + 0.001f * (j % 5);
  unsigned r = 5;
  for (float& v : x) {
    r = r * 1664525u + 1013904223u;
    v = static_cast<float>((r >> 8) / 8388608.0 - 1.0);
  }
  std::vector<float> z(total, 0.0f), v(total, 0.0f);
  for (int t = 0; t < total; ++t) {
    z[t] = t >= delay ? v[t - delay] : 0.0f;
    float acc = 0.0f;
    for (int j = 0; j < taps; ++j) acc += fir[j] * (t - j >= 0 ? z[t - j] : 0.0f);
    v[t] = x[t] + acc * 0.7f;
  }
  for (int block : {1, 7, 40, 128, 299}) {
    Comb c(delay, taps, block);
    std::vector<float> y(static_cast<std::size_t>(block));
    for (int s = 0; s < total; s += block) {
      const int n = std::min(block, total - s);
      c.process(x.data() + s, n, 0.7f, fir, y.data());
      for (int i = 0; i < n; ++i) ASSERT_EQ(y[i], z[s + i]) << "block " << block << " t " << s + i;
    }
  }
}

TEST(Comb, RefusesFirOfWrongLength) {
  Comb c(50, 8, 16);
  std::vector<float> fir(7, 0.1f), x(16, 0.0f), y(16);
  EXPECT_THROW(c.process(x.data(), 16, 0.5f, fir, y.data()), ValueError);
}

TEST(Comb, SetTapsKeepsTheNewestHistory) {
  // Feed a ramp through a comb with no feedback; after growing the FIR the
  // tail keeps the old samples (zeros on the older side), after shrinking the
  // newest ones: checked through a FIR that picks the oldest tail sample.
  Comb c(20, 4, 8);
  std::vector<float> x(8), y(8);
  std::vector<float> fir4{0, 0, 0, 0};
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 8; ++i) x[i] = static_cast<float>(b * 8 + i + 1);
    c.process(x.data(), 8, 0.0f, fir4, y.data());
  }
  // Delayed stream so far ends with samples 12 (= x at t 11). Tail = 10, 11, 12.
  c.set_taps(6);                                 // tail 0, 0, 10, 11, 12
  std::vector<float> fir6{0, 0, 0, 0, 0, 1.0f};  // weight on the sample 5 steps older
  std::vector<float> zero(8, 0.0f);
  c.process(zero.data(), 8, 1.0f, fir6, y.data());
  // y holds delayed samples 13..20; the ring got damped = joined[i] (5 back).
  EXPECT_EQ(y[0], 13.0f);
  // Block 5 fed back damped = joined = {0, 0, 10, 11, 12, 13, 14, 15}.
  // Shrinking to 2 taps keeps the newest tail sample, d(39) = 20.
  c.set_taps(2);
  std::vector<float> fir2{0, 1.0f};
  std::vector<float> all;
  for (int b = 0; b < 4; ++b) {
    c.process(zero.data(), 8, b == 0 ? 1.0f : 0.0f, fir2, y.data());
    all.insert(all.end(), y.begin(), y.end());  // t = 40 + 8b ...
  }
  // t 52..59 replay block 5's feedback; t 60 replays block 6's first value.
  const std::vector<float> want5{0, 0, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(all[12 + i], want5[i]) << i;
  EXPECT_EQ(all[20], 20.0f);
  EXPECT_EQ(all[21], 21.0f);  // then d(40) = v(20) = x(20)
}

TEST(OnePoleComb, PoleInTheLoop) {
  // (pole, expected loop output at 2D and 2D + 1 for an impulse, feedback 0.5)
  const double cases[][3] = {{0.0, 0.5, 0.0}, {0.5, 0.25, 0.125}, {1.0, 0.0, 0.0}};
  for (const auto& c : cases) {
    OnePoleComb comb(40, 8, 16);
    comb.set_damping(c[0]);
    std::vector<float> x(16, 0.0f), y(16), out;
    for (int b = 0; b < 8; ++b) {
      x[0] = b == 0 ? 1.0f : 0.0f;
      comb.process(x.data(), 16, 0.5f, y.data());
      out.insert(out.end(), y.begin(), y.end());
    }
    EXPECT_EQ(out[40], 1.0f) << c[0];
    EXPECT_NEAR(out[80], c[1], 1e-7) << c[0];
    EXPECT_NEAR(out[81], c[2], 1e-7) << c[0];
    comb.reset();
    comb.process(std::vector<float>(16, 0.0f).data(), 16, 0.5f, y.data());
    for (float v : y) EXPECT_EQ(v, 0.0f);
  }
}

TEST(Allpass, ImpulseResponseAndPrecision) {
  Allpass ap(10, 0.5);
  std::vector<double> x(40, 0.0), y(40);
  x[0] = 1.0;
  for (int s = 0; s < 40; s += 8) ap.process(x.data() + s, 8, y.data() + s);
  EXPECT_EQ(y[0], -1.0);
  EXPECT_EQ(y[10], 1.0);  // v[0] = 1 comes back
  EXPECT_EQ(y[20], 0.5);  // g * v
  EXPECT_EQ(y[30], 0.25);
  EXPECT_EQ(y[5], 0.0);
  // v is stored as 32-bit: 0.1 comes back as float(0.1).
  Allpass b(4, 0.6);
  std::vector<double> u{0.1, 0, 0, 0}, w(4);
  b.process(u.data(), 4, w.data());
  b.process(std::vector<double>(4, 0.0).data(), 4, w.data());
  EXPECT_EQ(w[0], static_cast<double>(0.1f));
}

TEST(FracDelay, InterpolatedTapsOfTheHistory) {
  FracDelay line(10.0, 1, 4);
  EXPECT_EQ(line.length(), 12);
  std::vector<double> x{1, 2, 3, 4};
  const double* h = line.advance(x.data(), 4);
  const int len = line.length() + 4;
  double out[4];
  const double d0[4] = {0, 1, 2.5, 100};  // 100 clips to the oldest sample
  FracDelay::tap(h, len, d0, 4, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 1.0);  // sample 0 at position 1 - 1
  EXPECT_EQ(out[2], 0.5);  // half way between the last tail sample (0) and x[0]
  EXPECT_EQ(out[3], 0.0);
  std::vector<double> x2{5, 6, 7, 8};
  h = line.advance(x2.data(), 4);
  const double d1[4] = {4.5, 4.5, 4.5, 4.5};
  FracDelay::tap(h, len, d1, 4, out);
  EXPECT_DOUBLE_EQ(out[0], 0.5);  // between 0 and 1
  EXPECT_DOUBLE_EQ(out[1], 1.5);
  EXPECT_DOUBLE_EQ(out[3], 3.5);
  double same[4];
  FracDelay::tap(h, len, 4.5, 4, same);  // one delay for all samples
  for (int i = 0; i < 4; ++i) EXPECT_EQ(same[i], out[i]);
  // tap_tail reads only what was written: delay 1 at i = 0 is the newest sample.
  const double d2[2] = {1.0, 2.0};
  line.tap_tail(d2, 2, out);
  EXPECT_EQ(out[0], 8.0);
  EXPECT_EQ(out[1], 8.0);
}

TEST(FracDelay, LongStreamsKeepTheHistoryContiguous) {
  FracDelay line(30.0, 1, 16);
  std::vector<double> x(16), out(16), d(16, 25.0);
  for (int b = 0; b < 200; ++b) {
    for (int i = 0; i < 16; ++i) x[i] = b * 16 + i;
    const double* h = line.advance(x.data(), 16);
    FracDelay::tap(h, line.length() + 16, d.data(), 16, out.data());
    if (b < 2) continue;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(out[i], b * 16 + i - 25.0) << b;
  }
}

TEST(LFO, PhaseStaysWrappedOverTenMinutesAtEightHertz) {
  LFO lfo;
  std::vector<double> t(128);
  const int blocks = static_cast<int>(600.0 * 48000 / 128);
  for (int b = 0; b < blocks; ++b) {
    lfo.turns(128, 8.0, 48000.0, t.data());
    ASSERT_GE(lfo.phase(), 0.0);
    ASSERT_LT(lfo.phase(), 1.0);
  }
  // 600 s at 8 Hz is a whole number of turns.
  EXPECT_NEAR(std::min(lfo.phase(), 1.0 - lfo.phase()), 0.0, 1e-6);
  EXPECT_EQ(t[0] + 127 * (8.0 / 48000.0), t[127]);
  lfo.reset();
  EXPECT_EQ(lfo.phase(), 0.0);
}

TEST(ProcessInPieces, GathersPiecesOfEveryChannel) {
  std::vector<float> x(20);
  for (int i = 0; i < 20; ++i) x[i] = static_cast<float>(i);
  BlockBuffer stage, out, doubled;
  int calls = 0;
  Block r = process_in_pieces(Block{x.data(), 10, 2}, 4, stage, out, [&](Block p) -> Block {
    ++calls;
    MutBlock o = doubled.view(p.frames, 2);
    for (std::size_t i = 0; i < p.size(); ++i) o.data[i] = 2 * p.data[i];
    return o;
  });
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(r.frames, 10);
  ASSERT_EQ(r.channels, 2);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.data[i], 2.0f * i);
}
