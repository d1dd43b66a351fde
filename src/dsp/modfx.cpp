/*
 * Delays each channel by a time that a sine LFO sweeps, then mixes the delayed signal with the dry
 * one. In both units the constructor and set_rate size the lines and scratch for one block size
 * and then clear them. process cuts longer blocks into pieces, and process_chunk moves the LFO
 * once per piece and renders the channels from that same starting phase. The chorus averages
 * several taps of a line fed with plain input, while the flanger can feed its delayed signal back
 * into the line and then works in shorter runs.
 */
#include "dsp/modfx.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vk {

namespace {

// Room for the longest delay plus one block, with four samples to spare: 60 ms at 48 kHz with 128
// frames gives 2880 + 128 + 4 = 3012.
FracDelay make_line(double max_ms, double sr, int bs) {
  return FracDelay(std::floor(max_ms * 0.001 * sr) + bs + 4, 1, bs);
}

}  // namespace

// ---- Chorus -------------------------------------------------------------

const GroupSpec& Chorus::Spec() {
  static const GroupSpec spec{
      "chorus",
      "Chorus",
      {p_bool("bypass", true, "BYPASS"), p_float("rate_hz", 0.8, 0.05, 8.0, "Hz", "log", "RATE"),
       p_float("depth_ms", 4.0, 0.0, 20.0, "ms", "lin", "DEPTH"),
       p_float("base_delay_ms", 18.0, 5.0, 40.0, "ms", "lin", "DELAY"),
       p_int("voices", 2, 1, 4, "count", "lin", "VOICES"),
       p_float("stereo_spread", 0.7, 0.0, 1.0, "", "lin", "SPREAD"),
       p_float("mix", 0.3, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "05",
      true};
  return spec;
}

Chorus::Chorus(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kRateHz, "rate_hz");
  bind(kDepthMs, "depth_ms");
  bind(kBaseDelayMs, "base_delay_ms");
  bind(kVoices, "voices");
  bind(kStereoSpread, "stereo_spread");
  bind(kMix, "mix");
  build();
  reset();
}

// MAX_DELAY_MS equals the upper limits of base delay and depth added together, 40 + 20 ms, so
// raising either limit in Spec needs a longer line.
void Chorus::build() {
  const int bs = blocksize();
  for (FracDelay& l : lines_) l = make_line(MAX_DELAY_MS, sr(), bs);
  for (auto* v : {&x_, &t_, &d_, &tap_, &wet_}) v->assign(static_cast<std::size_t>(bs), 0.0);
  sine_ = SineRamp(bs);
  out_buf_ = BlockBuffer(bs, 2);
}

void Chorus::set_rate(double samplerate, int blocksize) {
  // The base goes first, because build() reads the new values through sr() and blocksize().
  ParamGroup::set_rate(samplerate, blocksize);
  build();
  reset();
}

void Chorus::reset() {
  for (FracDelay& l : lines_) l.reset();
  lfo_.reset();
}

Block Chorus::process_chunk(Block x) noexcept {
  const int n = x.frames;
  const int voices = static_cast<int>(ival(kVoices));
  const double base = fval(kBaseDelayMs) * 0.001 * sr();
  const double depth = fval(kDepthMs) * 0.001 * sr();
  const double mix = fval(kMix);
  const double rate = fval(kRateHz);
  // Read before turns() moves the LFO on, so both channels and every voice start from the phase of
  // this piece's first sample.
  const double phase0 = lfo_.phase();
  lfo_.turns(n, rate, sr(), t_.data());
  sine_.prepare(n, rate / sr());  // sin(2 pi (t[i] + offset)) by angle addition
  MutBlock out = out_buf_.view(n, x.channels);
  for (int c = 0; c < x.channels && c < 2; ++c) {
    // Spread 1 puts the right channel half a turn from the left; the default 0.7 gives 0.35 turns.
    const double offset = c == 0 ? 0.0 : 0.5 * fval(kStereoSpread);
    const float* xc = x.channel(c);
    double* xd = x_.data();
    for (int i = 0; i < n; ++i) xd[i] = xc[i];
    // Without feedback the whole piece can enter the line before any voice reads it, and the
    // voices share this one history.
    const double* hist = lines_[c].advance(xd, n);
    const int len = lines_[c].length() + n;
    double* wet = wet_.data();
    std::fill(wet, wet + n, 0.0);
    for (int k = 0; k < voices; ++k) {
      // Voices sit evenly round the cycle: three of them start at 0, 1/3 and 2/3 of a turn.
      const double phase = static_cast<double>(k) / voices + offset;
      sine_.eval(phase0 + phase, d_.data());
      // Maps the sine from -1..1 to base..base + depth; the defaults at 48 kHz sweep from 864 to
      // 1056 samples.
      for (int i = 0; i < n; ++i) d_[i] = base + depth * 0.5 * (1.0 + d_[i]);
      FracDelay::tap(hist, len, d_.data(), n, tap_.data());
      for (int i = 0; i < n; ++i) wet[i] += tap_[i];
    }
    float* o = out.channel(c);
    // Dividing by the voice count makes the wet part an average, so adding voices does not raise
    // its peak limit.
    for (int i = 0; i < n; ++i) o[i] = static_cast<float>(xd[i] * (1.0 - mix) + (wet[i] / voices) * mix);
  }
  return out;
}

Block Chorus::process(Block x) noexcept {
  // The scratch arrays hold blocksize() samples, so a longer block has to be split.
  if (x.frames <= blocksize()) return process_chunk(x);
  return process_in_pieces(x, blocksize(), stage_buf_, big_buf_,
                           [this](Block p) { return process_chunk(p); });
}

// ---- Flanger ------------------------------------------------------------

const GroupSpec& Flanger::Spec() {
  static const GroupSpec spec{
      "flanger",
      "Flanger",
      {p_bool("bypass", true, "BYPASS"), p_float("rate_hz", 0.25, 0.05, 8.0, "Hz", "log", "RATE"),
       p_float("depth_ms", 3.0, 0.0, 10.0, "ms", "lin", "DEPTH"),
       p_float("base_delay_ms", 1.0, 0.5, 10.0, "ms", "lin", "DELAY"),
       p_float("feedback", 0.6, -0.95, 0.95, "", "lin", "FEEDBACK"),
       p_float("mix", 0.4, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "05",
      true};
  return spec;
}

Flanger::Flanger(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kRateHz, "rate_hz");
  bind(kDepthMs, "depth_ms");
  bind(kBaseDelayMs, "base_delay_ms");
  bind(kFeedback, "feedback");
  bind(kMix, "mix");
  build();
  reset();
}

void Flanger::build() {
  const int bs = blocksize();
  for (FracDelay& l : lines_) l = make_line(MAX_DELAY_MS, sr(), bs);
  for (auto* v : {&x_, &t_, &d_, &y_, &v_}) v->assign(static_cast<std::size_t>(bs), 0.0);
  sine_ = SineRamp(bs);
  out_buf_ = BlockBuffer(bs, 2);
}

void Flanger::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  build();
  reset();
}

void Flanger::reset() {
  for (FracDelay& l : lines_) l.reset();
  lfo_.reset();
}

Block Flanger::process_chunk(Block x) noexcept {
  const int n = x.frames;
  const double base = fval(kBaseDelayMs) * 0.001 * sr();
  const double depth = fval(kDepthMs) * 0.001 * sr();
  const double fb = fval(kFeedback);
  const double mix = fval(kMix);
  double* d = d_.data();
  const double rate = fval(kRateHz);
  const double phase0 = lfo_.phase();
  lfo_.turns(n, rate, sr(), t_.data());
  sine_.prepare(n, rate / sr());
  sine_.eval(phase0, d);
  // Starts at the longest possible delay, so the loop below can only lower it.
  double dmin = base + depth;
  for (int i = 0; i < n; ++i) {
    d[i] = base + depth * 0.5 * (1.0 + d[i]);
    dmin = std::min(dmin, d[i]);
  }
  // Chunks no longer than the shortest delay never read their own samples.
  const int chunk = std::max(1, static_cast<int>(std::floor(dmin)));
  MutBlock out = out_buf_.view(n, x.channels);
  double* xd = x_.data();
  double* y = y_.data();
  double* v = v_.data();
  for (int c = 0; c < x.channels && c < 2; ++c) {
    const float* xc = x.channel(c);
    for (int i = 0; i < n; ++i) xd[i] = xc[i];
    FracDelay& line = lines_[c];
    // With no feedback the line input is just the dry signal, so the piece needs no splitting into
    // runs.
    if (fb == 0.0) {
      const double* hist = line.advance(xd, n);
      FracDelay::tap(hist, line.length() + n, d, n, y);
    } else {
      for (int s = 0; s < n; s += chunk) {
        // The last run takes what is left: a shortest delay of 48.5 samples splits 128 frames into
        // 48, 48 and 32.
        const int m = std::min(chunk, n - s);
        // Order matters: read the delayed samples, build the line input from them, then store it,
        // so that the next run can read this run's feedback.
        line.tap_tail(d + s, m, y + s);
        for (int i = s; i < s + m; ++i) v[i] = xd[i] + fb * y[i];
        line.advance(v + s, m);
      }
    }
    float* o = out.channel(c);
    for (int i = 0; i < n; ++i) o[i] = static_cast<float>(xd[i] * (1.0 - mix) + y[i] * mix);
  }
  return out;
}

Block Flanger::process(Block x) noexcept {
  if (x.frames <= blocksize()) return process_chunk(x);
  return process_in_pieces(x, blocksize(), stage_buf_, big_buf_,
                           [this](Block p) { return process_chunk(p); });
}

}  // namespace vk
