#include "dsp/envelope.hpp"

#include "dsp/levels.hpp"

namespace vk {

void set_onepole(Biquad& section, double alpha) {
  section.set_coeffs({1.0 - alpha, 0.0, 0.0}, {1.0, -alpha, 0.0});
}

AREnvelope& AREnvelope::set_times(double attack_s, double release_s, double sr) {
  if (has_times_ && attack_s == attack_s_ && release_s == release_s_ && sr == sr_) return *this;
  has_times_ = true;
  attack_s_ = attack_s;
  release_s_ = release_s;
  sr_ = sr;
  set_onepole(attack_, onepole_alpha(attack_s, sr));
  set_onepole(release_, onepole_alpha(release_s, sr));
  return *this;
}

void AREnvelope::process(const double* u, double* env, int n) {
  process(u, env, n, n, [](int) {});
}

void AREnvelope::reset(double value) {
  attack_.reset();
  release_.reset();
  if (value != 0.0) {
    attack_.set_outputs(value, value);
    release_.set_outputs(value, value);
  }
}

}  // namespace vk
