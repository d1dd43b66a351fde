/*
 * Delays audio through two ring lines and feeds the delayed signal, low-passed, back into them.
 * process cuts long blocks into pieces, and process_chunk sends a piece either through one line
 * per channel or through two cross-fed lines. Both routes read the delayed samples, then store
 * input plus feedback, then advance. The output takes the delayed signal before damping, so the
 * low-pass is first heard on the second repeat.
 */
#include "dsp/echo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vk {

const GroupSpec& Echo2::Spec() {
  static const GroupSpec spec{
      "echo",
      "Echo",
      {p_bool("bypass", false, "BYPASS"), p_enum("mode", "ms", {"ms", "sync"}, "MODE"),
       p_float("time_ms", 240, 20, 2000, "ms", "log", "TIME"),
       p_enum("division", "1/8D", {"1/1", "1/2", "1/4", "1/8D", "1/8", "1/8T", "1/16"}, "DIVISION"),
       p_float("bpm", 120, 40, 240, "BPM", "lin", "BPM"),
       p_float("feedback", 0.32, 0.0, 0.95, "", "lin", "FEEDBACK"),
       p_float("mix", 0.4, 0.0, 1.0, "", "lin", "MIX"),
       p_float("damping_hz", 8000, 1000, 20000, "Hz", "log", "DAMPING"),
       p_bool("ping_pong", false, "PING PONG")},
      {},
      "05",
      true};
  return spec;
}

Echo2::Echo2(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kMode, "mode");
  bind(kTimeMs, "time_ms");
  bind(kDivision, "division");
  bind(kBpm, "bpm");
  bind(kFeedback, "feedback");
  bind(kMix, "mix");
  bind(kDampingHz, "damping_hz");
  bind(kPingPong, "ping_pong");
  build();
  reset();
}

double Echo2::delay_ms() const {
  if (eidx(kMode) == 0) return fval(kTimeMs);
  // One beat lasts 60000 / bpm ms: at 120 BPM "1/8D" gives 500 * 0.75 = 375 ms.
  return 60000.0 / fval(kBpm) * DIVISION_FACTORS[eidx(kDivision)];
}

int Echo2::delay_samples(int n) const {
  // A block is read before it is stored, so the delay must exceed n to reach only samples from
  // earlier blocks. 240 ms at 48000 Hz gives 11520.
  const int d = static_cast<int>(std::floor(delay_ms() * sr() / 1000.0));
  return std::min(std::max(n + 1, d), lines_[0].size());
}

void Echo2::build() {
  const int bs = blocksize();
  // Longest delay plus one block and one sample: 288000 + 128 + 1 = 288129 at 48000 Hz with 128
  // frames.
  const int size = static_cast<int>(std::floor(MAX_DELAY_MS * sr() / 1000.0)) + bs + 1;
  for (Ring& r : lines_) r = Ring(size);
  for (int c = 0; c < 2; ++c) {
    d_[c].assign(static_cast<std::size_t>(bs), 0.0f);
    u_[c].assign(static_cast<std::size_t>(bs), 0.0f);
  }
  zeros_.assign(static_cast<std::size_t>(bs), 0.0f);
  u64_.assign(static_cast<std::size_t>(bs), 0.0);
  wet_buf_ = BlockBuffer(bs, 2);
  out_buf_ = BlockBuffer(bs, 2);
}

void Echo2::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  build();
  reset();
}

void Echo2::reset() {
  for (Ring& r : lines_) r.reset();
  for (Biquad& s : sections_) s.reset();
  // No knob value is negative, so this gets past the equality test in sync_damping and the pole is
  // worked out again, as a new sample rate requires.
  damp_fc_ = -1.0;
  sync_damping();
}

void Echo2::sync_damping() {
  const double fc = fval(kDampingHz);
  if (fc == damp_fc_) return;
  damp_fc_ = fc;
  if (fc >= DAMPING_OPEN_HZ) return;  // not run; the sections keep what they held
  // Feedback pole of y[k] = (1 - a) x[k] + a y[k-1]. For 8000 Hz at 48000 Hz, a = exp(-1.047) =
  // 0.351 and the input weight is 0.649.
  const double a = std::exp(-2.0 * std::numbers::pi * fc / sr());
  for (Biquad& s : sections_) {
    s.set_coeffs({1.0 - a, 0.0, 0.0}, {1.0, -a, 0.0});
    s.reset();
  }
}

const float* Echo2::damp(int c, const float* d, int n) {
  if (damp_fc_ >= DAMPING_OPEN_HZ) return d;
  sections_[c].filter(d, u64_.data(), n);
  float* u = u_[c].data();
  for (int i = 0; i < n; ++i) u[i] = static_cast<float>(u64_[i]);
  return u;
}

Block Echo2::wet(Block x) {
  sync_damping();
  const int n = x.frames;
  const int delay = delay_samples(n);
  const float fb = static_cast<float>(fval(kFeedback));
  const float mix = static_cast<float>(fval(kMix));
  MutBlock out = wet_buf_.view(n, x.channels);
  for (int c = 0; c < x.channels && c < 2; ++c) {
    float* d = d_[c].data();
    lines_[c].read_delayed(delay, n, d);
    const float* u = damp(c, d, n);
    const float* xc = x.channel(c);
    lines_[c].store_fn(n, [&](int i) { return xc[i] + u[i] * fb; });
    lines_[c].advance(n);
    float* w = out.channel(c);
    // With mix 0.4, feedback 0.32 and damping open, an impulse of 1 repeats at 0.4, then 0.128.
    for (int i = 0; i < n; ++i) w[i] = d[i] * mix;
  }
  return out;
}

Block Echo2::ping_pong(Block x) {
  sync_damping();
  const int n = x.frames;
  const int delay = delay_samples(n);
  const float fb = static_cast<float>(fval(kFeedback));
  const float mix = static_cast<float>(fval(kMix));
  const float* left = x.channel(0);
  // A mono block feeds silence to the right line, so its first repeat sounds left and the second
  // right.
  const float* right = x.stereo() ? x.channel(1) : zeros_.data();
  float* dl = d_[0].data();
  float* dr = d_[1].data();
  lines_[0].read_delayed(delay, n, dl);
  lines_[1].read_delayed(delay, n, dr);
  // Each line is fed by the other line's output, so repeats alternate sides.
  const float* u0 = damp(0, dr, n);
  const float* u1 = damp(1, dl, n);
  lines_[0].store_fn(n, [&](int i) { return left[i] + u0[i] * fb; });
  lines_[1].store_fn(n, [&](int i) { return right[i] + u1[i] * fb; });
  lines_[0].advance(n);
  lines_[1].advance(n);
  MutBlock out = out_buf_.view(n, 2);
  const float* dry_r = x.stereo() ? x.channel(1) : x.channel(0);
  float* ol = out.channel(0);
  float* orr = out.channel(1);
  for (int i = 0; i < n; ++i) {
    ol[i] = left[i] + dl[i] * mix;
    orr[i] = dry_r[i] + dr[i] * mix;
  }
  return out;
}

Block Echo2::process_chunk(Block x) noexcept {
  if (bval(kPingPong)) return ping_pong(x);
  Block w = wet(x);
  MutBlock out = out_buf_.view(x.frames, x.channels);
  for (std::size_t i = 0; i < x.size(); ++i) out.data[i] = x.data[i] + w.data[i];
  return out;
}

Block Echo2::process(Block x) noexcept {
  // The scratch buffers hold blocksize() frames. Splitting also keeps short delays intact: 20 ms
  // at 48000 Hz is 960 samples, which a whole 1024-frame block would raise to 1025.
  if (x.frames <= blocksize()) return process_chunk(x);
  return process_in_pieces(x, blocksize(), stage_buf_, big_buf_,
                           [this](Block p) { return process_chunk(p); });
}

}  // namespace vk
