/*
 * Turns the input into a reverb tail and adds it to the scaled dry signal. process handles a wet
 * level of zero by itself and otherwise passes pieces of at most one block to process_chunk, which
 * calls wet. That method first refreshes the damping FIR, loop feedback and input gain, which
 * run_bank then reads as shared members, so run_bank must not run before them. Each bank keeps its
 * own delay state: mono input uses the first bank only, stereo uses one per channel and blends the
 * two by width.
 */
#include "dsp/reverb.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

const GroupSpec& Reverb2::Spec() {
  static const GroupSpec spec{
      "reverb",
      "Reverb",
      {p_bool("bypass", false, "BYPASS"), p_float("room_size", 0.82, 0.0, 1.0, "", "lin", "ROOM"),
       p_float("damping", 0.45, 0.0, 1.0, "", "lin", "DAMP"),
       p_float("pre_delay_ms", 20, 0, 200, "ms", "lin", "PRE-DELAY"),
       p_float("width", 1.0, 0.0, 1.0, "", "lin", "WIDTH"), p_float("wet", 0.12, 0.0, 1.0, "", "lin", "WET"),
       p_float("dry", 1.0, 0.0, 1.0, "", "lin", "DRY"), p_bool("freeze", false, "FREEZE")},
      {},
      "05",
      true};
  return spec;
}

Reverb2::Reverb2(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kRoomSize, "room_size");
  bind(kDamping, "damping");
  bind(kPreDelayMs, "pre_delay_ms");
  bind(kWidth, "width");
  bind(kWet, "wet");
  bind(kDry, "dry");
  bind(kFreeze, "freeze");
  // Reserved once here so that the resize in update_fir never allocates during processing.
  fir_.reserve(MAX_TAPS);
  build();
  reset();
}

int Reverb2::damping_taps(double d, double epsilon) {
  if (d <= 0.0) return 8;
  if (d >= 1.0) return TAPS_AT_ONE;
  // Smallest whole n for which d^n is no more than epsilon: d = 0.9 gives 37.13, so 38 taps, while
  // 0.45 gives 5 and is raised to 8.
  double n = std::ceil(std::log(epsilon) / std::log(d));
  // Written as a negation so that NaN also ends up at the bound, before the cast to int.
  if (!(n < MAX_TAPS)) return MAX_TAPS;
  return std::max(8, static_cast<int>(n));
}

std::vector<float> Reverb2::fir(double d) {
  const int n = damping_taps(d);
  std::vector<float> out(static_cast<std::size_t>(n));
  if (d >= 1.0) {
    std::fill(out.begin(), out.end(), static_cast<float>(1.0 / n));
    return out;
  }
  std::vector<double> h(static_cast<std::size_t>(n));
  double s = 0.0;
  for (int m = 0; m < n; ++m) {
    h[m] = (1.0 - d) * std::pow(d, m);
    s += h[m];
  }
  // The newest sample's weight h[0] goes last. Dividing by s makes up for the cut-off tail: at d =
  // 0.45 eight taps sum to only about 0.998, and the loop gain should depend on the feedback
  // alone.
  for (int j = 0; j < n; ++j) out[j] = static_cast<float>(h[n - 1 - j] / s);
  return out;
}

void Reverb2::update_fir(double d) {
  // The initial -1 lies outside the damping range, so the first call builds the filter.
  if (d == fir_damping_) return;
  // Same arithmetic as `fir`, into preallocated storage (audio thread).
  const int n = damping_taps(d);
  fir_.resize(static_cast<std::size_t>(n));  // capacity MAX_TAPS reserved
  if (d >= 1.0) {
    std::fill(fir_.begin(), fir_.end(), static_cast<float>(1.0 / n));
  } else {
    // Fits because damping_taps never returns more than MAX_TAPS.
    double h[MAX_TAPS];
    double s = 0.0;
    for (int m = 0; m < n; ++m) {
      h[m] = (1.0 - d) * std::pow(d, m);
      s += h[m];
    }
    for (int j = 0; j < n; ++j) fir_[j] = static_cast<float>(h[n - 1 - j] / s);
  }
  ntaps_ = n;
  fir_damping_ = d;
}

void Reverb2::build() {
  const double scale = sr() / SR_REF;
  const int bs = blocksize();
  // Every loop must be longer than a block, so that a block never needs samples it has yet to
  // produce. Block sizes above a scaled tuning therefore lengthen that line.
  const int floor_ = bs + 1;
  const int spread = std::max(1, static_cast<int>(std::floor(STEREO_SPREAD * scale)));
  for (int b = 0; b < 2; ++b) {
    Bank& bank = banks_[b];
    bank.combs.clear();
    bank.onepole.clear();
    bank.allpasses.clear();
    const int extra = b == 0 ? 0 : spread;
    for (int t : COMB_TUNING) {
      // At 48 kHz with 128 frames the first tuning, 1116, becomes 1214 samples on the left and
      // 1214 + 25 = 1239 on the right.
      const int delay = std::max(floor_, static_cast<int>(std::floor(t * scale)) + extra);
      if constexpr (kOnePole)
        bank.onepole.emplace_back(delay, 8, bs);
      else
        bank.combs.emplace_back(delay, 8, bs, MAX_TAPS);
    }
    for (int t : ALLPASS_TUNING)
      bank.allpasses.emplace_back(std::max(floor_, static_cast<int>(std::floor(t * scale)) + extra), 0.5);
    // Holds the 200 ms upper limit of the pre-delay parameter plus one block.
    bank.pre = Ring(static_cast<int>(std::floor(0.2 * sr())) + bs + 1);
  }
  for (auto* v : {&src_, &fed_, &acc_, &tmp_, &wl_, &wr_}) v->assign(static_cast<std::size_t>(bs), 0.0f);
  wet_buf_ = BlockBuffer(bs, 2);
  out_buf_ = BlockBuffer(bs, 2);
}

void Reverb2::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  build();
  reset();
}

void Reverb2::reset() {
  // Taken from the parameter and not from ntaps_, which is only brought up to date by the next wet
  // call.
  const int n = damping_taps(fval(kDamping));
  for (Bank& bank : banks_) {
    for (Comb& c : bank.combs) {
      c.reset();
      c.set_taps(n);
    }
    for (OnePoleComb& c : bank.onepole) c.reset();
    for (Allpass& a : bank.allpasses) a.reset();
    bank.pre.reset();
  }
}

void Reverb2::run_bank(Bank& bank, const float* x, int n, float* out) {
  const float* src = x;
  const double pre_ms = fval(kPreDelayMs);
  if (pre_ms > 0.0) {
    // The ring is read before this block is written, so the delay must exceed n: 1 ms at 48 kHz is
    // 48 samples, but 128 frames raise it to 129.
    const int p = std::max(n + 1, static_cast<int>(std::floor(pre_ms * sr() / 1000.0)));
    bank.pre.read_delayed(p, n, src_.data());
    bank.pre.write(x, n);
    src = src_.data();
  }
  float* fed = fed_.data();
  for (int i = 0; i < n; ++i) fed[i] = src[i] * gain_;
  float* acc = acc_.data();
  std::fill(acc, acc + n, 0.0f);
  float* t = tmp_.data();
  for (Comb& c : bank.combs) {
    c.set_taps(ntaps_);
    c.process(fed, n, feedback_, std::span<const float>(fir_.data(), fir_.size()), t);
    for (int i = 0; i < n; ++i) acc[i] += t[i];
  }
  for (OnePoleComb& c : bank.onepole) {
    c.set_damping(fval(kDamping));
    c.process(fed, n, feedback_, t);
    for (int i = 0; i < n; ++i) acc[i] += t[i];
  }
  // Averages the eight combs.
  for (int i = 0; i < n; ++i) acc[i] /= 8.0f;
  // Allpasses in series: acc -> out -> acc ... ending in `out`.
  float* a = acc;
  float* b = out;
  for (Allpass& ap : bank.allpasses) {
    ap.process(a, n, b);
    std::swap(a, b);
  }
  // The buffers swap after each stage, so with four allpasses the result ends in acc_ and is
  // copied; an odd number would leave it in out.
  if (a != out) std::copy(a, a + n, out);
}

Block Reverb2::wet(Block x) {
  update_fir(fval(kDamping));
  // Freeze recirculates the combs at unity feedback and lets no new input into them.
  if (bval(kFreeze)) {
    feedback_ = 1.0f;
    gain_ = 0.0f;
  } else {
    // The default room size 0.82 gives 0.9296, and the top of the range gives 0.98, still below 1,
    // so the tail decays.
    feedback_ = static_cast<float>(room_size_to_feedback(fval(kRoomSize)));
    gain_ = 0.4f;
  }
  const float wet = static_cast<float>(fval(kWet));
  const int n = x.frames;
  MutBlock out = wet_buf_.view(n, x.stereo() ? 2 : 1);
  if (!x.stereo()) {
    float* w = out.channel(0);
    run_bank(banks_[0], x.channel(0), n, w);
    for (int i = 0; i < n; ++i) w[i] *= wet;
    return out;
  }
  float* wl = wl_.data();
  float* wr = wr_.data();
  run_bank(banks_[0], x.channel(0), n, wl);
  run_bank(banks_[1], x.channel(1), n, wr);
  const float width = static_cast<float>(fval(kWidth));
  // The two weights add up to 1: width 1 keeps the banks apart, width 0 gives both sides the same
  // half-and-half mix.
  const float wet1 = width / 2.0f + 0.5f;
  const float wet2 = (1.0f - width) / 2.0f;
  float* l = out.channel(0);
  float* r = out.channel(1);
  for (int i = 0; i < n; ++i) {
    l[i] = (wl[i] * wet1 + wr[i] * wet2) * wet;
    r[i] = (wr[i] * wet1 + wl[i] * wet2) * wet;
  }
  return out;
}

Block Reverb2::process_chunk(Block x) noexcept {
  Block w = wet(x);
  const float dry = static_cast<float>(fval(kDry));
  MutBlock out = out_buf_.view(x.frames, x.channels);
  for (std::size_t i = 0; i < x.size(); ++i) out.data[i] = x.data[i] * dry + w.data[i];
  return out;
}

Block Reverb2::process(Block x) noexcept {
  const double wet = fval(kWet);
  const double dry = fval(kDry);
  // The banks do not run here, so their state stands still while wet is zero.
  if (wet == 0.0) {
    if (dry == 1.0) return x;
    const float g = static_cast<float>(dry);
    MutBlock out = out_buf_.view(x.frames, x.channels);
    for (std::size_t i = 0; i < x.size(); ++i) out.data[i] = x.data[i] * g;
    return out;
  }
  if (x.frames <= blocksize()) return process_chunk(x);
  return process_in_pieces(x, blocksize(), stage_buf_, big_buf_,
                           [this](Block p) { return process_chunk(p); });
}

}  // namespace vk
