/*
 * Estimates a key from spectral peaks instead of from all bins. peak_chromagram places each local
 * maximum at an interpolated frequency and records every frame's loudness. detect_key_peaks uses
 * that loudness to find where the music starts and ends, then blends the key scores of the whole,
 * the opening and the ending, and ranked_estimate turns them into a result. detect_whole_key
 * chooses between this path and detect_key.
 */
#include "song/key_peaks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/settings.hpp"
#include "song/fft.hpp"
#include "song/signal.hpp"

namespace vk {

namespace {

using Row = std::array<double, 12>;

// The share of a row on its best major or minor triad.
double triad_fit(const Row& r) {
  // Thirds of 3 and 4 semitones cover minor and major triads, and the fifth is 7 in both. A row
  // split evenly over C, E and G gives 1.0, while a row even over all twelve classes gives 3 / 12
  // = 0.25.
  double best = 0.0;
  for (std::size_t t = 0; t < 12; ++t)
    for (std::size_t third : {3u, 4u}) best = std::max(best, r[t] + r[(t + third) % 12] + r[(t + 7) % 12]);
  return best;
}

void normalise(Row& v) {
  const double total = std::accumulate(v.begin(), v.end(), 0.0);
  if (total > 0.0)
    for (double& x : v) x /= total;
}

}  // namespace

// Any value other than the exact string "peaks", including one that is not a string, selects
// blend.
WholeKeyMethod whole_key_method(const Settings& settings) {
  const Json v = settings.get(std::string(SONG_KEY_METHOD));
  return v.is_string() && v.get<std::string>() == "peaks" ? WholeKeyMethod::peaks : WholeKeyMethod::blend;
}

PeakChromagram peak_chromagram(std::span<const float> signal, double sr, int frame, int hop, double fmin,
                               double fmax, double gamma) {
  std::vector<float> storage;
  std::span<const float> x = finite_view(signal, storage);
  if (x.size() < static_cast<std::size_t>(frame)) {  // padded with zeros to one frame
    storage.assign(x.begin(), x.end());
    storage.resize(static_cast<std::size_t>(frame), 0.0f);
    x = storage;
  }
  const std::size_t frames = (x.size() - static_cast<std::size_t>(frame)) / static_cast<std::size_t>(hop) + 1;
  const std::vector<double> window = hann_window(frame);
  const int bins = frame / 2 + 1;
  const double bin_hz = sr / frame;
  // Kept bins lo..hi; a peak needs both neighbours, which may lie outside.
  const int lo = std::max(1, static_cast<int>(std::ceil(fmin / bin_hz)));
  // Stops one short of the last bin, as lo starts at 1 or above, so k - 1 and k + 1 always exist.
  // At 48000 Hz, a frame of 4096 and limits of 55 and 5000 Hz, the kept bins are 5 to 426.
  const int hi = std::min(bins - 2, static_cast<int>(std::floor(fmax / bin_hz)));

  PeakChromagram out;
  out.chroma.chroma.assign(frames, {});
  out.chroma.times.resize(frames);
  out.level.assign(frames, 0.0);
  song_fft::Buffers fft(frame);
  std::vector<double> mag(static_cast<std::size_t>(bins));
  for (std::size_t i = 0; i < frames; ++i) {
    out.chroma.times[i] = static_cast<double>(i * static_cast<std::size_t>(hop)) / sr;
    const float* src = x.data() + i * static_cast<std::size_t>(hop);
    for (int n = 0; n < frame; ++n) fft.time()[n] = src[n] * window[static_cast<std::size_t>(n)];
    song_fft::forward(fft);
    // Fills one extra bin on each side for the neighbour tests; the rest of mag is neither set nor
    // read.
    for (int k = std::max(0, lo - 1); k <= hi + 1; ++k) {
      const double re = fft.bins()[k][0], im = fft.bins()[k][1];
      mag[k] = std::sqrt(re * re + im * im);
    }
    double peak = 0.0;
    for (int k = lo; k <= hi; ++k) peak = std::max(peak, mag[k]);
    if (!(peak > 0.0) || !std::isfinite(peak)) continue;
    // Kept unnormalised so that frames can be compared by loudness; skipped frames stay at 0.
    out.level[i] = peak;
    Row& row = out.chroma.chroma[i];
    for (int k = lo; k <= hi; ++k) {
      // Strict on the left and not on the right, so a top shared by two equal bins counts once. It
      // also means mag[k] is above 0, so its logarithm needs no floor.
      if (!(mag[k] > mag[k - 1] && mag[k] >= mag[k + 1])) continue;
      const double a = std::log(std::max(mag[k - 1], 1e-300)), b = std::log(mag[k]),
                   c = std::log(std::max(mag[k + 1], 1e-300));
      const double curvature = a - 2.0 * b + c;
      // Finds the top of a parabola through the three log magnitudes, as an offset in bins. For
      // logs 1, 2 and 1.5 the curvature is -1.5 and p is 0.5 * -0.5 / -1.5 = 0.17, towards the
      // louder right neighbour.
      const double p = curvature < 0.0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
      const double f = (k + p) * bin_hz;
      // Checked again because the offset can move a peak from a kept bin past either limit.
      if (f < fmin || f > fmax) continue;
      const double m = std::exp(b - 0.25 * (a - c) * p);
      const long note = std::lrint(69.0 + 12.0 * std::log2(f / 440.0));  // halves to even
      row[static_cast<std::size_t>(((note % 12) + 12) % 12)] += std::log1p(gamma * m / peak);
    }
    normalise(row);
  }
  return out;
}

KeyEstimate detect_key_peaks(std::span<const float> signal, double samplerate) {
  const PeakChromagram pc = peak_chromagram(signal, samplerate);
  const auto& rows = pc.chroma.chroma;
  const auto& times = pc.chroma.times;
  const std::size_t n = rows.size();
  // Padding guarantees at least one frame, so there is a maximum to read and n - 1 does not wrap.
  const double loudest = *std::max_element(pc.level.begin(), pc.level.end());
  auto audible = [&](std::size_t i) { return loudest > 0.0 && pc.level[i] >= PEAKS_AUDIBLE * loudest; };
  // The opening must be both audible and close to a triad, which passes over noise or unpitched
  // sound; the ending need only be audible. If no frame qualifies, first ends at n, and if none is
  // audible, last ends at 0.
  std::size_t first = 0, last = n - 1;
  while (first < n && !(audible(first) && triad_fit(rows[first]) >= PEAKS_TONAL_TRIAD)) ++first;
  while (last > 0 && !audible(last)) --last;

  Row glob{}, head{}, tail{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 12; ++k) {
      glob[k] += rows[i][k];
      // When first is n this test fails for each i, so times[first] is not read and head stays
      // zero, scoring 0 in every key.
      if (i >= first) head[k] += std::exp(-(times[i] - times[first]) / PEAKS_TAU_S) * rows[i][k];
      if (i <= last) tail[k] += std::exp(-(times[last] - times[i]) / PEAKS_TAU_S) * rows[i][k];
    }
  normalise(glob), normalise(head), normalise(tail);

  const std::vector<KeyScore> g = key_scores(glob, PEAKS_PROFILE), h = key_scores(head, PEAKS_PROFILE),
                              t = key_scores(tail, PEAKS_PROFILE);
  std::vector<KeyScore> blended = g;
  // The whole takes what the other two leave, so the three weights add up to 1.
  const double w_glob = 1.0 - PEAKS_HEAD_WEIGHT - PEAKS_TAIL_WEIGHT;
  for (std::size_t j = 0; j < blended.size(); ++j)
    blended[j].score = w_glob * g[j].score + PEAKS_HEAD_WEIGHT * h[j].score + PEAKS_TAIL_WEIGHT * t[j].score;
  return ranked_estimate(std::move(blended), PEAKS_PROFILE, glob);
}

KeyEstimate ranked_estimate(std::vector<KeyScore> scores, std::string_view profile,
                            const std::array<double, 12>& chroma) {
  // Equal scores keep the insertion order (major before minor, C upward).
  std::stable_sort(scores.begin(), scores.end(),
                   [](const KeyScore& a, const KeyScore& b) { return a.score > b.score; });
  KeyEstimate est;
  est.tonic = scores[0].tonic();
  est.mode = scores[0].mode;
  est.score = scores[0].score;
  est.runner_up = scores[1].name();
  est.runner_up_score = scores[1].score;
  est.confidence =
      std::clamp((est.score - est.runner_up_score) / std::max(1.0 - est.runner_up_score, 1e-9), 0.0, 1.0);
  est.profile = std::string(profile);
  est.chroma = chroma;
  return est;
}

KeyEstimate detect_whole_key(std::span<const float> samples, double samplerate, std::string_view profile,
                             WholeKeyMethod method) {
  // The caller's profile is not used on this path, which scores with PEAKS_PROFILE and reports
  // that name.
  if (method == WholeKeyMethod::peaks) return detect_key_peaks(samples, samplerate);
  return detect_key(samples, samplerate, profile);
}

}  // namespace vk
