/*
 * Turns audio into a ranked key estimate in three stages. chromagram_of folds each windowed
 * spectrum into twelve pitch-class energies, chroma_vector collapses the frames into one
 * distribution, and key_scores correlates that with a profile at all 24 keys. detect_key runs the
 * stages in that order, or starts from the caller's chromagram, and decide blends the plain and
 * front-weighted scores and picks the winner. The profile table is the one piece of shared state;
 * it is built on first use and then only read.
 */
#include "song/key.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "song/fft.hpp"
#include "song/signal.hpp"

namespace vk {

const std::array<std::string, 12> PITCH_CLASSES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                   "F#", "G",  "G#", "A",  "A#", "B"};
const std::vector<std::string> PROFILE_NAMES = {"KK", "AE", "BB", "TKP", "simple"};

// The table is built once, on the first call, so references into it stay valid afterwards. The
// profiles have very different magnitudes, which is harmless because Pearson correlation ignores
// scale and offset.
const std::vector<KeyProfile>& key_profiles() {
  static const std::vector<KeyProfile> profiles = {
      {"KK",
       {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88},
       {6.33, 2.68, 3.52, 5.38, 2.6, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17}},
      {"AE",
       {17.7661, 0.145624, 14.9265, 0.160186, 19.8049, 11.3587, 0.291248, 22.062, 0.145624, 8.15494, 0.232998,
        4.95122},
       {18.2648, 0.737619, 14.0499, 16.8599, 0.702494, 14.4362, 0.702494, 18.6161, 4.56621, 1.93186, 7.37619,
        1.75623}},
      {"BB",
       {16.8, 0.86, 12.95, 1.41, 13.49, 11.93, 1.25, 20.28, 1.8, 8.04, 0.62, 10.57},
       {18.16, 0.69, 12.99, 13.34, 1.07, 11.15, 1.38, 21.07, 7.49, 1.53, 0.92, 10.21}},
      {"TKP",
       {0.748, 0.06, 0.488, 0.082, 0.67, 0.46, 0.096, 0.715, 0.104, 0.366, 0.057, 0.4},
       {0.712, 0.084, 0.474, 0.618, 0.049, 0.46, 0.105, 0.747, 0.404, 0.067, 0.133, 0.33}},
      {"simple", {2, 0, 1, 0, 1, 1, 0, 2, 0, 1, 0, 1}, {2, 0, 1, 1, 0, 1, 0, 2, 1, 0, 0.5, 0.5}},
  };
  return profiles;
}

std::string KeyScore::tonic() const { return PITCH_CLASSES[static_cast<std::size_t>(pitch_class)]; }

std::string KeyScore::name() const { return tonic() + " " + mode; }

std::string mode_scale(std::string_view mode) {
  return mode == "minor" ? "natural_minor" : std::string(mode);
}

// Rounds each bin's frequency to the nearest MIDI note, where 69 is A at 440 Hz, and keeps the
// note modulo 12. At 48000 Hz with a frame of 4096, bin 38 lies at 445.3 Hz, which is note 69.21,
// rounds to 69 and gives class 9, A.
std::vector<int> chroma_bin_classes(double samplerate, int frame, double fmin, double fmax) {
  std::vector<int> classes(static_cast<std::size_t>(frame / 2 + 1), -1);
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const double f = static_cast<double>(k) * samplerate / frame;
    // Bin 0 is dropped even when fmin is 0 or less, because the logarithm of 0 Hz is not finite.
    if (f < fmin || f > fmax || f <= 0.0) continue;
    const double midi = std::nearbyint(69.0 + 12.0 * std::log2(f / 440.0));  // halves to even
    // The second modulo brings negative notes into range: note -1 gives -1 % 12 = -1, then 11,
    // which is B.
    classes[k] = static_cast<int>(((static_cast<long long>(midi) % 12) + 12) % 12);
  }
  return classes;
}

namespace {

template <class T>
Chromagram chromagram_of(std::span<const T> signal, double sr, int frame, int hop, double fmin, double fmax,
                         double gamma) {
  // Written as a negation so that a NaN sample rate is refused too.
  if (!(sr > 0.0) || frame < 2 || hop < 1)
    throw ValueError(
        "chromagram needs a sample rate > 0, a frame of at least 2 and a hop of at least 1, got " +
        repr_float(sr) + ", " + std::to_string(frame) + ", " + std::to_string(hop));
  std::vector<T> storage;
  std::span<const T> x = finite_view(signal, storage);
  if (x.size() < static_cast<std::size_t>(frame)) {
    // The padded copy is built apart from storage, so x stays readable while it is being copied,
    // whatever it points at.
    std::vector<T> padded(x.begin(), x.end());
    padded.resize(static_cast<std::size_t>(frame), T(0));
    storage = std::move(padded);
    x = storage;
  }
  // Counts only frames that fit whole; the unsigned subtraction needs the padding above. With
  // 10000 samples, a frame of 4096 and a hop of 2048, this is 5904 / 2048 + 1 = 3 frames, and the
  // last 1808 samples are not analysed.
  const std::size_t frames = (x.size() - static_cast<std::size_t>(frame)) / static_cast<std::size_t>(hop) + 1;
  const std::vector<double> window = hann_window(frame);
  const std::vector<int> classes = chroma_bin_classes(sr, frame, fmin, fmax);
  // The kept bins, with their pitch classes, in bin order.
  std::vector<std::size_t> kept;
  std::vector<int> kept_class;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    if (classes[k] < 0) continue;
    kept.push_back(k);
    kept_class.push_back(classes[k]);
  }

  Chromagram out;
  out.chroma.assign(frames, {});
  out.times.resize(frames);
  // One buffer serves all frames, since each pass overwrites the whole time array before
  // transforming it.
  song_fft::Buffers fft(frame);
  std::vector<double> mag(kept.size());
  for (std::size_t i = 0; i < frames; ++i) {
    out.times[i] = static_cast<double>(i * static_cast<std::size_t>(hop)) / sr;
    const T* src = x.data() + i * static_cast<std::size_t>(hop);
    for (int n = 0; n < frame; ++n)
      fft.time()[n] = static_cast<double>(src[n]) * window[static_cast<std::size_t>(n)];
    song_fft::forward(fft);
    double peak = 0.0;
    for (std::size_t j = 0; j < kept.size(); ++j) {
      const double* c = fft.bins()[kept[j]];
      mag[j] = std::sqrt(c[0] * c[0] + c[1] * c[1]);
      peak = std::max(peak, mag[j]);
    }
    // A silent frame, or one whose peak overflowed, keeps an all-zero row but still has its time,
    // so rows and times stay aligned. It also keeps the division by peak valid.
    if (!(peak > 0.0) || !std::isfinite(peak)) continue;
    std::array<double, 12>& row = out.chroma[i];
    // Scaling by the frame's own peak makes the compression independent of loudness. With gamma 10
    // the strongest bin adds ln 11 = 2.40 and a bin at a tenth of it adds ln 2 = 0.69.
    const double scale = gamma / peak;
    for (std::size_t j = 0; j < kept.size(); ++j)
      row[static_cast<std::size_t>(kept_class[j])] += std::log1p(mag[j] * scale);
    const double total = std::accumulate(row.begin(), row.end(), 0.0);
    if (total > 0.0)
      for (double& v : row) v /= total;
  }
  return out;
}

}  // namespace

Chromagram chromagram(std::span<const double> signal, double samplerate, int frame, int hop, double fmin,
                      double fmax, double gamma) {
  return chromagram_of(signal, samplerate, frame, hop, fmin, fmax, gamma);
}

Chromagram chromagram(std::span<const float> signal, double samplerate, int frame, int hop, double fmin,
                      double fmax, double gamma) {
  return chromagram_of(signal, samplerate, frame, hop, fmin, fmax, gamma);
}

// Adds up the rows, plainly or with decaying weights, then normalises the sum. All-zero rows count
// in the first division, but the final one cancels that, so silent frames do not change the
// result.
std::array<double, 12> chroma_vector(const std::vector<std::array<double, 12>>& chroma,
                                     const std::vector<double>* times, std::optional<double> tau) {
  std::array<double, 12> v{};
  if (times && times->size() != chroma.size())
    throw ValueError("chroma_vector: " + std::to_string(times->size()) + " times for " +
                     std::to_string(chroma.size()) + " frames");
  if (chroma.empty()) return v;
  if (!tau) {
    for (const auto& row : chroma)
      for (std::size_t c = 0; c < 12; ++c) v[c] += row[c];
    for (double& x : v) x /= static_cast<double>(chroma.size());
  } else {
    double wsum = 0.0;
    for (std::size_t i = 0; i < chroma.size(); ++i) {
      const double t = times ? (*times)[i] : static_cast<double>(i);
      // With tau at 1 second, a frame at 2 seconds weighs exp(-2) = 0.135 against 1 for a frame at
      // 0. Without times, tau is measured in frames.
      const double w = std::exp(-t / *tau);
      wsum += w;
      for (std::size_t c = 0; c < 12; ++c) v[c] += w * chroma[i][c];
    }
    // The floor avoids a division by zero when the weights underflow, as they can when the times
    // are large against tau.
    const double d = std::max(wsum, 1e-12);
    for (double& x : v) x /= d;
  }
  const double total = std::accumulate(v.begin(), v.end(), 0.0);
  if (total > 0.0)
    for (double& x : v) x /= total;
  return v;
}

namespace {

const KeyProfile& find_profile(std::string_view name) {
  for (const KeyProfile& p : key_profiles())
    if (p.name == name) return p;
  throw ValueError("unknown key profile " + repr_str(name) + "; known: " + repr_list(PROFILE_NAMES));
}

// Entry i of the vector is paired with the profile entry i - tonic steps above its own tonic. For
// tonic 9 (A), entry 9 meets profile[0], and entry 0 (C) meets profile[3], the minor third.
double pearson_rotated(const std::array<double, 12>& v, const std::array<double, 12>& profile, int tonic) {
  double vm = 0.0, pm = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    vm += v[i];
    pm += profile[i];
  }
  vm /= 12.0;
  pm /= 12.0;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (int i = 0; i < 12; ++i) {
    const double a = v[static_cast<std::size_t>(i)] - vm;
    const double b = profile[static_cast<std::size_t>(((i - tonic) % 12 + 12) % 12)] - pm;
    sab += a * b;
    saa += a * a;
    sbb += b * b;
  }
  const double den = std::sqrt(saa * sbb);
  // A flat vector, such as the all-zero one from silence, has no variance and scores 0 in every
  // key instead of 0 / 0.
  return den == 0.0 ? 0.0 : sab / den;
}

}  // namespace

std::vector<KeyScore> key_scores(const std::array<double, 12>& vector, std::string_view profile) {
  const KeyProfile& p = find_profile(profile);
  std::vector<KeyScore> out;
  out.reserve(24);
  // The order of these two loops matters to callers: decide pairs two such lists by index, and it
  // also settles ties.
  for (int t = 0; t < 12; ++t) out.push_back({t, "major", pearson_rotated(vector, p.major, t)});
  for (int t = 0; t < 12; ++t) out.push_back({t, "minor", pearson_rotated(vector, p.minor, t)});
  return out;
}

namespace {

KeyEstimate decide(const Chromagram& cg, std::string_view profile, double onset_weight, double onset_tau_s) {
  const std::array<double, 12> glob = chroma_vector(cg.chroma);
  std::vector<KeyScore> scores = key_scores(glob, profile);
  if (onset_weight > 0.0) {
    // Empty times are passed as null, so the weighting falls back to frame indices instead of
    // failing the length check.
    const std::array<double, 12> head =
        chroma_vector(cg.chroma, cg.times.empty() ? nullptr : &cg.times, onset_tau_s);
    const std::vector<KeyScore> front = key_scores(head, profile);
    // At a weight of 0.7, a plain score of 0.8 and a front score of 0.6 blend to 0.24 + 0.42 =
    // 0.66.
    for (std::size_t i = 0; i < scores.size(); ++i)
      scores[i].score = (1.0 - onset_weight) * scores[i].score + onset_weight * front[i].score;
  }
  // Highest first; equal scores keep insertion order (major first, C upward).
  std::stable_sort(scores.begin(), scores.end(),
                   [](const KeyScore& a, const KeyScore& b) { return a.score > b.score; });
  const KeyScore& s1 = scores[0];
  const KeyScore& s2 = scores[1];
  KeyEstimate e;
  e.tonic = s1.tonic();
  e.mode = s1.mode;
  // The lead is measured against the room left above the runner-up: scores of 0.8 and 0.6 give 0.2
  // / 0.4 = 0.5. The floor covers a runner-up at about 1. Silence scores 0 everywhere and so comes
  // out as C major with confidence 0.
  e.confidence = std::clamp((s1.score - s2.score) / std::max(1.0 - s2.score, 1e-9), 0.0, 1.0);
  e.score = s1.score;
  e.runner_up = s2.name();
  e.runner_up_score = s2.score;
  e.profile = std::string(profile);
  e.chroma = glob;
  return e;
}

}  // namespace

KeyEstimate detect_key(std::span<const float> signal, double samplerate, std::string_view profile,
                       double onset_weight, double onset_tau_s, const Chromagram* chroma) {
  find_profile(profile);  // refuse before any FFT work
  // With a chromagram given, the sample rate goes unused as well; the frame times come from the
  // chromagram.
  if (chroma) return decide(*chroma, profile, onset_weight, onset_tau_s);
  return decide(vk::chromagram(signal, samplerate), profile, onset_weight, onset_tau_s);
}

KeyEstimate detect_key(std::span<const double> signal, double samplerate, std::string_view profile,
                       double onset_weight, double onset_tau_s, const Chromagram* chroma) {
  find_profile(profile);
  if (chroma) return decide(*chroma, profile, onset_weight, onset_tau_s);
  return decide(vk::chromagram(signal, samplerate), profile, onset_weight, onset_tau_s);
}

}  // namespace vk
