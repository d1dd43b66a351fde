/*
 * Makes a voice stereo and adjusts stereo width with two effects that share one pattern: the
 * constructor and set_rate size the storage in build, reset clears the running state, and process
 * works on that storage. The doubler writes the input into two delay lines, reads them at moving
 * delays, sends the taps through allpasses and pans them around the dry signal. The widener splits
 * a stereo block into mid and side, filters and scales the side, and recombines them.
 */
#include "dsp/stereo.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

// ---- Doubler ------------------------------------------------------------

const GroupSpec& Doubler::Spec() {
  // The upper limits of delay_ms (60) and timing_jitter_ms (15, applied as half) are built into
  // MAX_DELAY_MS, which sizes the lines. Raising either limit means raising that constant too.
  static const GroupSpec spec{
      "doubler",
      "Doubler",
      {p_bool("bypass", true, "BYPASS"), p_float("delay_ms", 22.0, 8.0, 60.0, "ms", "lin", "DELAY"),
       p_float("detune_cents", 9.0, 0.0, 30.0, "cents", "lin", "DETUNE"),
       p_float("timing_jitter_ms", 6.0, 0.0, 15.0, "ms", "lin", "JITTER"),
       p_float("spread", 0.8, 0.0, 1.0, "", "lin", "SPREAD"),
       p_float("mix", 0.35, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "05",
      true};
  return spec;
}

Doubler::Doubler(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kDelayMs, "delay_ms");
  bind(kDetuneCents, "detune_cents");
  bind(kTimingJitterMs, "timing_jitter_ms");
  bind(kSpread, "spread");
  bind(kMix, "mix");
  build();
  reset();
}

void Doubler::build() {
  const int bs = blocksize();
  // Room for the longest tap, one block and 4 more samples: about 4440 + 128 + 4 = 4572 at 48 kHz.
  for (FracDelay& l : lines_) l = FracDelay(std::floor(MAX_DELAY_MS * 0.001 * sr()) + bs + 4, 1, bs);
  allpasses_.clear();
  // The delay is kept above one block: 48 kHz gives 254 and 379 samples, but blocks of 512 raise
  // both to 513.
  for (double ms : DOUBLER_ALLPASS_MS)
    allpasses_.emplace_back(std::max(bs + 1, static_cast<int>(std::floor(ms * 0.001 * sr()))), 0.6);
  for (int c = 0; c < 2; ++c) {
    src_[c].assign(static_cast<std::size_t>(bs), 0.0);
    d_[c].assign(static_cast<std::size_t>(bs), 0.0);
    tap_[c].assign(static_cast<std::size_t>(bs), 0.0);
  }
  raw_.assign(static_cast<std::size_t>(bs), 0.0);
  u_.assign(static_cast<std::size_t>(bs), 0.0);
  out_buf_ = BlockBuffer(bs, 2);
}

void Doubler::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  build();
  reset();
}

void Doubler::reset() {
  for (FracDelay& l : lines_) l.reset();
  for (Allpass& a : allpasses_) a.reset();
  sweep_.reset();
}

// Tap delays from sweep turns u[i] = phase + i * rate / sr: a triangle over
// [0, span] whose slope is exactly +-k samples per sample.
void Doubler::sweep(int n, double phase, double* a, double* b) const {
  // At 48 kHz the span is 1200 samples. Each tap takes half the detune, in opposite directions: 9
  // cents give k = 2^(4.5 / 1200) - 1, about 0.0026, and about 0.052 turns per second.
  const double span = DOUBLER_SWEEP_MS * 0.001 * sr();
  const double k = std::pow(2.0, fval(kDetuneCents) * 0.5 / 1200.0) - 1.0;
  const double rate = span > 0.0 ? k / (2.0 * span) * sr() : 0.0;
  const double m = 0.001 * sr();
  const double j = 0.5 * fval(kTimingJitterMs) * m;
  const double d0 = fval(kDelayMs) * m;
  const double step = rate / sr();
  for (int i = 0; i < n; ++i) {
    const double u = phase + i * step;
    const double tri = 2.0 * std::abs(u - std::floor(u) - 0.5);
    const double s = span * tri;
    // The taps move against each other; a shrinking delay raises the pitch and a growing one
    // lowers it. With the defaults at 48 kHz, phase 0 gives a = 1056 - 144 + 1200 = 2112 and b =
    // 1056 + 144 + 0 = 1200; half a turn later a is 912 and b is 2400.
    a[i] = d0 - j + s;
    b[i] = d0 + j + (span - s);
  }
}

void Doubler::tap_delays(int n, double* a, double* b) const { sweep(n, sweep_.phase(), a, b); }

Block Doubler::process_chunk(Block x) noexcept {
  const int n = x.frames;
  const double span = DOUBLER_SWEEP_MS * 0.001 * sr();
  const double k = std::pow(2.0, fval(kDetuneCents) * 0.5 / 1200.0) - 1.0;
  const double rate = span > 0.0 ? k / (2.0 * span) * sr() : 0.0;
  // Read before turns moves the phase on, since sweep must start where this block starts. The rate
  // above has to match the one in sweep, or the delays would jump between blocks.
  const double phase = sweep_.phase();
  double* u = u_.data();
  sweep_.turns(n, rate, sr(), u);  // advances the sweep; the same turns as `sweep` reads
  sweep(n, phase, d_[0].data(), d_[1].data());

  const float* xl = x.channel(0);
  const float* xr = x.stereo() ? x.channel(1) : xl;
  for (int i = 0; i < n; ++i) {
    src_[0][i] = xl[i];
    src_[1][i] = xr[i];
  }
  for (int t = 0; t < 2; ++t) {
    const double* hist = lines_[t].advance(src_[t].data(), n);
    FracDelay::tap(hist, lines_[t].length() + n, d_[t].data(), n, raw_.data());
    allpasses_[t].process(raw_.data(), n, tap_[t].data());
  }
  const double spread = fval(kSpread);
  // The two weights add up to 1: a spread of 0.8 gives 0.9 and 0.1, 1 separates the taps fully,
  // and 0 gives both sides the same wet signal.
  const double near = 0.5 + 0.5 * spread, far = 0.5 - 0.5 * spread;
  const double mix = fval(kMix);
  const double* a = tap_[0].data();
  const double* b = tap_[1].data();
  MutBlock out = out_buf_.view(n, 2);
  float* ol = out.channel(0);
  float* orr = out.channel(1);
  for (int i = 0; i < n; ++i) {
    const double wl = a[i] * near + b[i] * far;
    const double wr = b[i] * near + a[i] * far;
    ol[i] = static_cast<float>(src_[0][i] * (1.0 - mix) + wl * mix);
    orr[i] = static_cast<float>(src_[1][i] * (1.0 - mix) + wr * mix);
  }
  return out;
}

Block Doubler::process(Block x) noexcept {
  if (x.frames <= blocksize()) return process_chunk(x);
  return process_in_pieces(x, blocksize(), stage_buf_, big_buf_,
                           [this](Block p) { return process_chunk(p); });
}

// ---- Widener ------------------------------------------------------------

const GroupSpec& Widener::Spec() {
  static const GroupSpec spec{
      "widener",
      "Stereo widener",
      {p_bool("bypass", true, "BYPASS"), p_float("width", 1.3, 0.0, 2.0, "", "lin", "WIDTH"),
       p_float("bass_mono_below_hz", 150, 0, 500, "Hz", "log", "BASS MONO")},
      {},
      "05",
      true};
  return spec;
}

Widener::Widener(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kWidth, "width");
  bind(kBassMonoBelowHz, "bass_mono_below_hz");
  build();
  reset();
}

void Widener::build() {
  mid_.assign(static_cast<std::size_t>(blocksize()), 0.0);
  side_.assign(static_cast<std::size_t>(blocksize()), 0.0);
  out_buf_ = BlockBuffer(blocksize(), 2);
}

void Widener::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  build();
  reset();
}

void Widener::reset() {
  for (Biquad& s : sections_) s = Biquad();
  // The setting's range starts at 0, so a negative value makes sync_filter recompute the sections
  // even if the setting is unchanged, as after a new sample rate.
  synced_hz_ = -1.0;
  sync_filter();
}

double Widener::corner_hz() const {
  const double fc = fval(kBassMonoBelowHz);
  // A setting of 150 Hz gives a corner near 267 Hz, where the eighth-order slope puts the side 40
  // dB down at 150 Hz. The cap keeps the corner below half the sample rate.
  return fc > 0.0 ? std::min(fc * CORNER_FACTOR, 0.45 * sr()) : 0.0;
}

void Widener::sync_filter() {
  const double fc = fval(kBassMonoBelowHz);
  if (fc == synced_hz_) return;
  synced_hz_ = fc;
  if (fc <= 0.0) return;  // not used; the sections stay as they are
  const double corner = corner_hz();
  for (int m = 0; m < 4; ++m) {
    sections_[m].set_coeffs(rbj_highpass(corner, BUTTERWORTH_Q8[m], sr()));
    sections_[m].reset();
  }
}

Block Widener::process(Block x) noexcept {
  // Follows every change of the corner, also while the filter is unused, so a
  // value that comes back after an excursion still gets a clean filter.
  sync_filter();
  if (!x.stereo()) return x;
  const double width = fval(kWidth);
  const double fc = fval(kBassMonoBelowHz);
  if (width == 1.0 && fc <= 0.0) return x;
  const int n = x.frames;
  if (static_cast<int>(mid_.size()) < n) {  // a block longer than configured (not steady state)
    mid_.resize(static_cast<std::size_t>(n));
    side_.resize(static_cast<std::size_t>(n));
  }
  const float* l = x.channel(0);
  const float* r = x.channel(1);
  double* mid = mid_.data();
  double* side = side_.data();
  for (int i = 0; i < n; ++i) {
    mid[i] = 0.5 * (static_cast<double>(l[i]) + r[i]);
    side[i] = 0.5 * (static_cast<double>(l[i]) - r[i]);
  }
  if (fc > 0.0)
    for (Biquad& s : sections_) s.filter(side, side, n);
  MutBlock out = out_buf_.view(n, 2);
  float* ol = out.channel(0);
  float* orr = out.channel(1);
  for (int i = 0; i < n; ++i) {
    // A hard-left sample of 1 has mid and side 0.5; width 1.3 makes the side 0.65 and the outputs
    // 1.15 and -0.15, so peaks can grow.
    const double s = side[i] * width;
    ol[i] = static_cast<float>(mid[i] + s);
    orr[i] = static_cast<float>(mid[i] - s);
  }
  return out;
}

}  // namespace vk
