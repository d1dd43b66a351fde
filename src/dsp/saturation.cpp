/*
 * Distorts a mono block with one of three curves at twice the sample rate and mixes it with the
 * dry signal. process scales the input by the drive, runs the curve inside the oversampler,
 * removes DC for the tube curve only, then blends and trims. The dry path is held back to match
 * the oversampler's delay. A curve change only raises an atomic flag, which the next process call
 * consumes.
 */
#include "dsp/saturation.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/levels.hpp"

namespace vk {

const GroupSpec& Saturation::Spec() {
  static const GroupSpec spec{
      "saturation",
      "Saturation",
      {p_bool("bypass", true, "BYPASS"), p_float("drive_db", 6.0, 0, 36, "dB", "lin", "DRIVE"),
       p_enum("curve", "tanh", {"tanh", "softclip", "tube"}, "CURVE"),
       p_float("mix", 1.0, 0.0, 1.0, "", "lin", "MIX"),
       p_float("output_db", 0.0, -24, 12, "dB", "lin", "OUTPUT")},
      {},
      "04",
      true};
  return spec;
}

Saturation::Saturation(double samplerate, int blocksize)
    : Effect(Spec(), samplerate, blocksize), os_(blocksize) {
  bind(kBypass, "bypass");
  bind(kDriveDb, "drive_db");
  bind(kCurve, "curve");
  bind(kMix, "mix");
  bind(kOutputDb, "output_db");
  Saturation::set_rate(samplerate, blocksize);
  reset();
}

void Saturation::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  os_.reserve(blocksize);
  x_.reserve(blocksize);
  wet_.reserve(blocksize);
  joined_.reserve(LATENCY + blocksize);
  out_.reserve(blocksize, 1);
  set_dc_coeffs();
}

void Saturation::set_dc_coeffs() { dc_.set_coeffs(rbj_highpass(DC_BLOCK_HZ, 0.7071067811865476, sr())); }

void Saturation::reset() {
  os_.reset();
  // Assigning a new Biquad drops the coefficients along with the state, so they must be set again.
  dc_ = Biquad{};
  set_dc_coeffs();
  dc_restart_.store(false);
  held_.fill(0.0);
}

void Saturation::on_param_change(std::string_view name) noexcept {
  if (name == "curve") dc_restart_.store(true);
}

double Saturation::shape(Curve c, double u) {
  switch (c) {
    case kSoftclip: {
      const double a = std::clamp(u, -1.0, 1.0);
      // Clamping first makes the curve level off at 2/3 for inputs of 1 and above, where its slope
      // reaches zero.
      return a - a * a * a / 3.0;
    }
    case kTube: {
      const double t = std::tanh(u);
      // The squared term has the same sign for both halves of the wave, which adds even harmonics
      // and a DC offset.
      return t + TUBE_ASYMMETRY * t * t;
    }
    case kTanh:
    default:
      return std::tanh(u);
  }
}

Block Saturation::process(Block block) noexcept {
  // Done before the early return, so the flag is consumed even by an empty or non-mono block.
  if (dc_restart_.exchange(false)) dc_.reset();
  const int n = block.frames;
  if (block.channels != 1 || n == 0) return block;
  double* x = x_.get(n);
  double* wet = wet_.get(n);
  for (int k = 0; k < n; ++k) x[k] = block.data[k];

  const double drive = db_to_lin(fval(kDriveDb));
  const Curve curve = static_cast<Curve>(eidx(kCurve));
  auto run_curve = [&](auto f) {
    os_.process(x, wet, n, [&](double* b, int m) {
      for (int i = 0; i < m; ++i) b[i] = f(drive * b[i]);
    });
  };
  switch (curve) {
    case kSoftclip:
      run_curve([](double u) { return shape(kSoftclip, u); });
      break;
    case kTube:
      run_curve([](double u) { return shape(kTube, u); });
      // Removes the offset left by the squared term; the other two curves are odd and skip this
      // filter.
      dc_.filter(wet, wet, n);
      break;
    case kTanh:
    default:
      run_curve([](double u) { return std::tanh(u); });
      break;
  }

  // Dry path delayed by exactly LATENCY samples, for any block length.
  double* joined = joined_.get(LATENCY + n);
  std::copy(held_.begin(), held_.end(), joined);
  std::copy(x, x + n, joined + LATENCY);
  // Keeps the newest LATENCY samples for the next call. When n is shorter than LATENCY, part of
  // the old history is carried over again.
  std::copy(joined + n, joined + n + LATENCY, held_.begin());

  const double mix = fval(kMix);
  const double trim = db_to_lin(fval(kOutputDb));
  MutBlock out = out_.view(n, 1);
  for (int k = 0; k < n; ++k)
    out.data[k] = static_cast<float>((joined[k] * (1.0 - mix) + wet[k] * mix) * trim);
  return out;
}

}  // namespace vk
