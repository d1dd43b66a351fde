/*
 * Estimates tempo in two stages that can also be used separately. The first resamples the signal,
 * cuts it into overlapping frames, turns them into Mel-band levels and sums the rises between
 * neighbouring frames into an envelope. The second autocorrelates that envelope, weights the lags
 * by a prior and scores candidate lags together with the values near their double and triple,
 * after which the best lag fixes the meter and both tempo levels. Lags are counted in envelope
 * frames, so the envelope's fps must travel with it for them to become BPM.
 */
#include "song/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "song/fft.hpp"
#include "song/signal.hpp"

namespace vk {

namespace {

// mel_filterbank spaces its edges evenly in mel and maps them back to Hz, so these two formulas
// must remain inverses of each other.
double hz_to_mel(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }
double mel_to_hz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

// A band's non-zero stretch of bins: weights for bins first .. first + size - 1.
struct SparseBand {
  std::size_t first = 0;
  std::vector<double> w;
};

// Trims zeros only at the ends of a row. The row 0, 0, 0.4, 0.6, 0 gives first = 2 and w = {0.4,
// 0.6}; an all-zero row gives an empty w, so its first is never used as an index.
std::vector<SparseBand> sparse(const std::vector<std::vector<double>>& fb) {
  std::vector<SparseBand> out(fb.size());
  for (std::size_t b = 0; b < fb.size(); ++b) {
    const auto& row = fb[b];
    std::size_t lo = 0, hi = row.size();
    while (lo < hi && row[lo] == 0.0) ++lo;
    while (hi > lo && row[hi - 1] == 0.0) --hi;
    out[b].first = lo;
    out[b].w.assign(row.begin() + static_cast<std::ptrdiff_t>(lo),
                    row.begin() + static_cast<std::ptrdiff_t>(hi));
  }
  return out;
}

int samples_of_ms(double ms) { return static_cast<int>(std::lround(ONSET_SR * ms / 1000.0)); }

// Centred convolution with zeros outside; the result has max(len, taps)
// values, the longer of the two setting the length.
std::vector<double> convolve_same(const std::vector<double>& x, const std::vector<double>& k) {
  const std::ptrdiff_t L = static_cast<std::ptrdiff_t>(x.size());
  const std::ptrdiff_t K = static_cast<std::ptrdiff_t>(k.size());
  const std::ptrdiff_t n = std::max(L, K);
  const std::ptrdiff_t shorter = std::min(L, K);
  // Centres the output. For the 31-tap smoothing kernel on a longer envelope this is 30 - 15 = 15,
  // which puts the kernel's middle tap on x[0] when computing y[0].
  const std::ptrdiff_t start = (shorter - 1) - shorter / 2;
  std::vector<double> y(static_cast<std::size_t>(n), 0.0);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::ptrdiff_t m = i + start;  // index into the full convolution
    // These bounds keep both x[j] and k[m - j] in range; terms past either end count as zero.
    const std::ptrdiff_t j0 = std::max<std::ptrdiff_t>(0, m - K + 1);
    const std::ptrdiff_t j1 = std::min(L - 1, m);
    double acc = 0.0;
    for (std::ptrdiff_t j = j0; j <= j1; ++j)
      acc += x[static_cast<std::size_t>(j)] * k[static_cast<std::size_t>(m - j)];
    y[static_cast<std::size_t>(i)] = acc;
  }
  return y;
}

template <class T>
OnsetEnvelope onset_of(std::span<const T> x, double samplerate, double floor_db) {
  const int frame = samples_of_ms(ONSET_WIN_MS);
  const int hop = samples_of_ms(ONSET_HOP_MS);
  OnsetEnvelope out;
  out.fps = ONSET_SR / hop;
  std::vector<double> s = resample(x, samplerate, ONSET_SR);
  // Padding to one full frame keeps the unsigned subtraction below from wrapping round.
  if (s.size() < static_cast<std::size_t>(frame)) s.resize(static_cast<std::size_t>(frame), 0.0);
  const std::size_t frames = (s.size() - static_cast<std::size_t>(frame)) / static_cast<std::size_t>(hop) + 1;
  // With 256-sample frames and a hop of 32, three frames take 256 + 2 * 32 = 320 samples. Shorter
  // input returns an empty envelope whose fps is already set.
  if (frames < 3) return out;

  const std::vector<double> window = hann_window(frame);
  const std::vector<SparseBand> bands =
      sparse(mel_filterbank(frame, ONSET_SR, ONSET_MEL_BANDS, 0.0, ONSET_SR / 2));
  const std::size_t nb = bands.size();
  std::vector<double> db(frames * nb);
  std::vector<double> mag(static_cast<std::size_t>(frame / 2 + 1));
  song_fft::Buffers fft(frame);
  double top = -HUGE_VAL;
  for (std::size_t i = 0; i < frames; ++i) {
    const double* src = s.data() + i * static_cast<std::size_t>(hop);
    for (int n = 0; n < frame; ++n) fft.time()[n] = src[n] * window[static_cast<std::size_t>(n)];
    song_fft::forward(fft);
    for (std::size_t k = 0; k < mag.size(); ++k) {
      const double* z = fft.bins()[k];
      mag[k] = std::sqrt(z[0] * z[0] + z[1] * z[1]);
    }
    for (std::size_t b = 0; b < nb; ++b) {
      double v = 0.0;
      const SparseBand& band = bands[b];
      for (std::size_t k = 0; k < band.w.size(); ++k) v += band.w[k] * mag[band.first + k];
      // The 1e-10 limit keeps log10 away from zero: a silent band reads -200 dB, not minus
      // infinity.
      const double d = 20.0 * std::log10(std::max(v, 1e-10));
      db[i * nb + b] = d;
      top = std::max(top, d);
    }
  }
  // The floor depends on the loudest band value of the entire signal, so the dB table must be
  // complete first. With top = 30 and a 40 dB floor, values below -10 become -10 and changes
  // beneath that level stop counting as rises.
  const double floor_value = top - floor_db;
  for (double& d : db) d = std::max(d, floor_value);

  std::vector<double> env(frames - 1);
  for (std::size_t i = 1; i < frames; ++i) {
    double rise = 0.0;
    // Band changes of +3, -5 and +1 dB give 4, so a fading note cannot cancel a new one.
    for (std::size_t b = 0; b < nb; ++b) rise += std::max(0.0, db[i * nb + b] - db[(i - 1) * nb + b]);
    env[i - 1] = rise;
  }
  // One-pole high-pass, from v[-1] = y[-1] = 0.
  double prev_v = 0.0, prev_y = 0.0;
  for (double& v : env) {
    // v is the envelope slot itself, so the input must be saved in prev_v before the result
    // overwrites it. A constant input c yields c, 0.99c, 0.9801c and so on: steady levels fade
    // while sudden changes pass.
    const double y = v - prev_v + ONSET_HPF_POLE * prev_y;
    prev_v = v;
    prev_y = y;
    v = y;
  }
  // Gaussian smoothing, sigma in frames.
  const double sigma = ONSET_SMOOTH_MS / 1000.0 * out.fps;
  // At 250 frames per second sigma is 5 frames, so r = 15 and the kernel has 31 taps.
  const int r = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
  std::vector<double> kernel(static_cast<std::size_t>(2 * r + 1));
  for (int n = -r; n <= r; ++n)
    kernel[static_cast<std::size_t>(n + r)] = std::exp(-0.5 * (n / sigma) * (n / sigma));
  const double ksum = std::accumulate(kernel.begin(), kernel.end(), 0.0);
  for (double& k : kernel) k /= ksum;
  // An envelope shorter than the kernel grows to the kernel's length here.
  env = convolve_same(env, kernel);
  // Unit (population) standard deviation.
  const double mean = std::accumulate(env.begin(), env.end(), 0.0) / static_cast<double>(env.size());
  double var = 0.0;
  for (double v : env) var += (v - mean) * (v - mean);
  const double sd = std::sqrt(var / static_cast<double>(env.size()));
  // A constant envelope has no spread and stays unscaled. The mean is left in; tempo_curve
  // subtracts it.
  if (sd > 0.0)
    for (double& v : env) v /= sd;
  out.envelope = std::move(env);
  return out;
}

std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Turns the curve into one reported tempo. An empty envelope returns early with zero BPM, so it
// never reaches the argument check in tempo_curve.
TempoEstimate decide(const OnsetEnvelope& onset, double tau0_s, double sigma_oct, double min_bpm,
                     double max_bpm) {
  TempoEstimate e;
  e.fps = onset.fps;
  if (onset.envelope.empty()) return e;
  const TempoCurve curve = tempo_curve(onset.envelope, onset.fps, tau0_s, sigma_oct, min_bpm, max_bpm);
  const double m2 = *std::max_element(curve.tps2.begin(), curve.tps2.end());
  const double m3 = *std::max_element(curve.tps3.begin(), curve.tps3.end());
  const bool duple = m2 >= m3;
  const std::vector<double>& chosen = duple ? curve.tps2 : curve.tps3;
  const int multiple = duple ? 2 : 3;
  // max_element returns the first of equal maxima: the smallest lag.
  const std::size_t best =
      static_cast<std::size_t>(std::max_element(chosen.begin(), chosen.end()) - chosen.begin());
  const int fast = curve.cand[best];
  // fast is at most lag_hi, so even the triple stays inside tps, which has 3 * lag_hi + 2 entries.
  // At 250 frames per second, fast = 125 with a duple meter gives slow = 250, that is 120 and 60
  // BPM.
  const int slow = fast * multiple;
  const double fps = curve.fps;
  e.meter = duple ? "duple" : "triple";
  e.fast_bpm = 60.0 * fps / fast;
  e.slow_bpm = 60.0 * fps / slow;
  e.tps_fast = curve.tps[static_cast<std::size_t>(fast)];
  e.tps_slow = curve.tps[static_cast<std::size_t>(slow)];
  e.tps2_max = m2;
  e.tps3_max = m3;
  // The tolerance keeps a tempo exactly on a limit from being lost to rounding. The fast level
  // needs the test too: with both limits at 120 BPM, tempo_curve also tries lag 126, about 119
  // BPM.
  auto eligible = [&](double bpm) { return bpm >= min_bpm - 1e-09 && bpm <= max_bpm + 1e-09; };
  const bool fast_ok = eligible(e.fast_bpm), slow_ok = eligible(e.slow_bpm);
  bool report_slow = false;
  if (fast_ok && slow_ok)
    report_slow = e.tps_slow > e.tps_fast;
  else
    report_slow = slow_ok;  // neither eligible: the fast level
  e.bpm = report_slow ? e.slow_bpm : e.fast_bpm;
  const double reported = report_slow ? e.tps_slow : e.tps_fast;
  const double sum = e.tps_fast + e.tps_slow;
  // Autocorrelation can be negative, so the ratio can leave 0 .. 1: 0.6 against -0.1 gives 1.2.
  e.confidence = sum > 0.0 ? reported / sum : 0.0;
  // Display scan around the reported period.
  const double primary = std::nearbyint(60.0 * fps / e.bpm);
  for (double m : BAR_SECONDARY_MULTIPLES) {
    // Rounding to a whole lag shifts the tempo slightly: 125 * 0.5 = 62.5 is read at lag 62 in the
    // default rounding mode, about 241.9 BPM rather than 240.
    const double lag = std::nearbyint(primary * m);
    if (lag >= 1.0 && lag < static_cast<double>(curve.tps.size()))
      e.secondary_scan.push_back({m, 60.0 * fps / lag, curve.tps[static_cast<std::size_t>(lag)]});
  }
  return e;
}

}  // namespace

// Band b rises from edge b to edge b + 1 and falls to edge b + 2, hence two more edges than bands.
std::vector<std::vector<double>> mel_filterbank(int frame, double samplerate, int bands, double fmin,
                                                double fmax) {
  if (fmax < 0.0) fmax = samplerate / 2.0;
  const std::size_t nbins = static_cast<std::size_t>(frame / 2 + 1);
  const int nedges = bands + 2;
  const double mlo = hz_to_mel(fmin), mhi = hz_to_mel(fmax);
  std::vector<double> edges(static_cast<std::size_t>(nedges));
  const double step = (mhi - mlo) / (nedges - 1);
  for (int i = 0; i < nedges; ++i) edges[static_cast<std::size_t>(i)] = mel_to_hz(mlo + i * step);
  edges.back() = mel_to_hz(mhi);
  std::vector<std::vector<double>> fb(static_cast<std::size_t>(bands), std::vector<double>(nbins, 0.0));
  for (int b = 0; b < bands; ++b) {
    const double lo = edges[static_cast<std::size_t>(b)], mid = edges[static_cast<std::size_t>(b + 1)],
                 hi = edges[static_cast<std::size_t>(b + 2)];
    if (!(hi > lo)) continue;
    auto& row = fb[static_cast<std::size_t>(b)];
    for (std::size_t k = 0; k < nbins; ++k) {
      const double f = static_cast<double>(k) * samplerate / frame;
      const double up = (f - lo) / std::max(mid - lo, 1e-09);
      const double down = (hi - f) / std::max(hi - mid, 1e-09);
      row[k] = std::max(0.0, std::min(up, down));
    }
    // Dividing by the sum makes a band's level a weighted mean, so wide bands do not read louder
    // just for covering more bins. A band that reaches no bin stays all zero.
    const double sum = std::accumulate(row.begin(), row.end(), 0.0);
    if (sum > 0.0)
      for (double& w : row) w /= sum;
  }
  return fb;
}

OnsetEnvelope onset_strength(std::span<const float> signal, double samplerate, double floor_db) {
  return onset_of(signal, samplerate, floor_db);
}

OnsetEnvelope onset_strength(std::span<const double> signal, double samplerate, double floor_db) {
  return onset_of(signal, samplerate, floor_db);
}

TempoCurve tempo_curve(std::span<const double> envelope, double fps, double tau0_s, double sigma_oct,
                       double min_bpm, double max_bpm) {
  // The negated comparisons also reject NaN. min_bpm needs no finite test, since it cannot exceed
  // the finite max_bpm.
  if (!(fps > 0.0) || !(min_bpm > 0.0) || !(max_bpm >= min_bpm) || !std::isfinite(fps) ||
      !std::isfinite(max_bpm))
    throw ValueError("tempo_curve needs fps > 0 and 0 < min BPM <= max BPM, got " + repr_float(fps) + ", " +
                     repr_float(min_bpm) + ", " + repr_float(max_bpm));
  TempoCurve c;
  c.fps = fps;
  // At 250 frames per second, 60 to 200 BPM gives lags 75 to 250. Rounding inwards keeps
  // candidates within the limits, except that lag_hi is forced to at least lag_lo + 1.
  c.lag_lo = std::max(1, static_cast<int>(std::ceil(fps * 60.0 / max_bpm)));
  c.lag_hi = std::max(c.lag_lo + 1, static_cast<int>(std::floor(fps * 60.0 / min_bpm)));
  const std::size_t n_lags = static_cast<std::size_t>(3 * c.lag_hi + 2);
  c.ac.assign(n_lags, 0.0);
  const std::size_t len = envelope.size();
  if (len > 0) {
    const double mean = std::accumulate(envelope.begin(), envelope.end(), 0.0) / static_cast<double>(len);
    // Zero-padding to at least twice the length stops the circular correlation from wrapping the
    // end of the envelope onto its start.
    const std::size_t nfft = next_pow2(2 * len);
    song_fft::Buffers fft(static_cast<int>(nfft));
    for (std::size_t i = 0; i < nfft; ++i) fft.time()[i] = i < len ? envelope[i] - mean : 0.0;
    song_fft::forward(fft);
    for (std::size_t k = 0; k <= nfft / 2; ++k) {
      double* z = fft.bins()[k];
      z[0] = z[0] * z[0] + z[1] * z[1];
      z[1] = 0.0;
    }
    song_fft::inverse(fft);
    const std::size_t keep = std::min(len, n_lags);
    for (std::size_t t = 0; t < keep; ++t) c.ac[t] = fft.time()[t] / static_cast<double>(nfft);
    const double a0 = c.ac[0];
    // A flat envelope has no energy once its mean is gone; its curve stays unscaled.
    if (a0 > 0.0)
      for (double& a : c.ac) a /= a0;
  }
  c.W.assign(n_lags, 0.0);
  c.tps.assign(n_lags, 0.0);
  // Starts at 1 because lag 0 has no logarithm. With the default prior, lag 125 (0.5 s) weighs 1
  // and lag 250, an octave away, about 0.77.
  for (std::size_t t = 1; t < n_lags; ++t) {
    const double z = std::log2((static_cast<double>(t) / fps) / tau0_s) / sigma_oct;
    c.W[t] = std::exp(-0.5 * z * z);
    c.tps[t] = c.W[t] * c.ac[t];
  }
  for (int lag = c.lag_lo; lag <= c.lag_hi; ++lag) {
    const std::size_t l = static_cast<std::size_t>(lag);
    c.cand.push_back(lag);
    // The neighbours catch periods that are not whole frames: a beat of 100.4 frames repeats at
    // 200.8, nearest to 2 * 100 + 1.
    c.tps2.push_back(c.tps[l] + TPS2_WEIGHTS[0] * c.tps[2 * l] + TPS2_WEIGHTS[1] * c.tps[2 * l - 1] +
                     TPS2_WEIGHTS[2] * c.tps[2 * l + 1]);
    c.tps3.push_back(c.tps[l] + TPS3_WEIGHTS[0] * c.tps[3 * l] + TPS3_WEIGHTS[1] * c.tps[3 * l - 1] +
                     TPS3_WEIGHTS[2] * c.tps[3 * l + 1]);
  }
  return c;
}

TempoEstimate detect_tempo(std::span<const float> signal, double samplerate, double tau0_s, double sigma_oct,
                           double min_bpm, double max_bpm, const OnsetEnvelope* envelope) {
  // A passed envelope brings its own fps, so samplerate is not used either.
  if (envelope) return decide(*envelope, tau0_s, sigma_oct, min_bpm, max_bpm);
  return decide(onset_strength(signal, samplerate), tau0_s, sigma_oct, min_bpm, max_bpm);
}

TempoEstimate detect_tempo(std::span<const double> signal, double samplerate, double tau0_s, double sigma_oct,
                           double min_bpm, double max_bpm, const OnsetEnvelope* envelope) {
  if (envelope) return decide(*envelope, tau0_s, sigma_oct, min_bpm, max_bpm);
  return decide(onset_strength(signal, samplerate), tau0_s, sigma_oct, min_bpm, max_bpm);
}

}  // namespace vk
