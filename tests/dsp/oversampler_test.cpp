/*
 * Checks the 2x oversampler: the shape of its filter kernel, its delay of OS_LATENCY samples, and
 * the state it carries between blocks. With a shaper that changes nothing, the output shows the
 * filters alone; a strongly bending shaper then tests the stream with a nonlinearity inside. The
 * oversampler keeps filter history from one process call to the next, so each independent
 * measurement takes a new object or calls reset first.
 */
#include "dsp/oversampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/signal_util.hpp"

using namespace vk;

namespace {

auto identity_shaper = [](double*, int) {};

// Feeds x in order through one oversampler, whose history survives between blocks and after the
// call. The last block takes what is left: 200 samples at bs 128 go in as 128 and 72.
std::vector<double> run(Oversampler2x& os, const std::vector<double>& x, int bs) {
  std::vector<double> y(x.size());
  for (std::size_t k = 0; k < x.size(); k += bs) {
    int n = std::min<int>(bs, static_cast<int>(x.size() - k));
    os.process(x.data() + k, y.data() + k, n, identity_shaper);
  }
  return y;
}

}  // namespace

TEST(Oversampler2x, KernelIsANormalisedSymmetricHalfBand) {
  Oversampler2x os;
  const auto& k = os.kernel();
  double sum = 0.0;
  for (double v : k) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-15);
  for (int n = 0; n < OS_TAPS; ++n) {
    EXPECT_EQ(k[n], k[OS_TAPS - 1 - n]);
    // Distance from the centre tap. In a half-band filter every second tap counted from the centre
    // is zero, so offsets such as -2 and 2 must be exactly 0, while the centre itself is exempt.
    int d = n - OS_LATENCY;
    if (d != 0 && d % 2 == 0) {
      EXPECT_EQ(k[n], 0.0) << n;
    }
  }
  EXPECT_GT(k[OS_LATENCY], 0.4);
}

TEST(Oversampler2x, ImpulsePeaksAtFifteenAndDcSettlesToOne) {
  Oversampler2x os;
  std::vector<double> x(64, 0.0);
  x[0] = 1.0;
  std::vector<double> y = run(os, x, 64);
  int peak = 0;
  for (int k = 0; k < 64; ++k)
    if (std::abs(y[k]) > std::abs(y[peak])) peak = k;
  EXPECT_EQ(peak, OS_LATENCY);
  Oversampler2x dc;
  std::vector<double> ones(200, 1.0);
  std::vector<double> z = run(dc, ones, 128);
  // By sample 199 the filters have seen nothing but ones for long enough to settle, so this reads
  // the gain at DC.
  EXPECT_NEAR(z[199], 1.0, 1e-9);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(z[k], 0.0, 1e-15);  // window end taps are ~1e-17
}

TEST(Oversampler2x, SineComesOutDelayedByFifteen) {
  const double sr = 48000.0;
  std::vector<double> x = vk::testing::sine(1000, sr, 2048);
  Oversampler2x os;
  std::vector<double> y = run(os, x, 128);
  double err = 0.0;
  // Starting at 100 leaves out the run-in, where the filters still hold zeros from before the
  // sine, and keeps k - OS_LATENCY inside x.
  for (int k = 100; k < 2048; ++k) err = std::max(err, std::abs(y[k] - x[k - OS_LATENCY]));
  EXPECT_LT(err, 1e-5);
}

TEST(Oversampler2x, BlockBoundariesDoNotMatterAndShaperRunsAtTwiceTheRate) {
  std::vector<double> x = vk::testing::sine(3000, 48000.0, 3000, 0.9);
  // A strong bend makes the test sharper than the identity shaper would: history lost at a block
  // edge changes what the shaper sees and so alters the result.
  auto clip = [](double* b, int m) {
    for (int i = 0; i < m; ++i) b[i] = std::tanh(4.0 * b[i]);
  };
  std::vector<double> ref;
  for (int bs : {1, 7, 128, 1024}) {
    Oversampler2x os(bs);
    std::vector<double> y(x.size());
    int calls = 0, samples = 0;
    for (std::size_t k = 0; k < x.size(); k += bs) {
      int n = std::min<int>(bs, static_cast<int>(x.size() - k));
      os.process(x.data() + k, y.data() + k, n, [&](double* b, int m) {
        ++calls;
        samples += m;
        clip(b, m);
      });
    }
    // The shaper sees two samples for each input sample: 3000 in gives 6000, however the stream
    // was cut.
    EXPECT_EQ(samples, 2 * static_cast<int>(x.size()));
    if (ref.empty()) ref = y;
    EXPECT_LT(vk::testing::max_abs_diff(y, ref), 1e-12) << bs;
  }
}

TEST(Oversampler2x, ResetClearsTails) {
  Oversampler2x os;
  std::vector<double> x(64, 0.5);
  run(os, x, 64);
  os.reset();
  std::vector<double> z(16, 0.0);
  std::vector<double> y = run(os, z, 16);
  // Exact zeros: without the reset, the history of the 0.5 signal would ring on into these 16
  // samples.
  for (double v : y) EXPECT_EQ(v, 0.0);
}
