#pragma once
// Level and time conversions shared by the effect units.

namespace vk {

/// 10^(db / 20).
double db_to_lin(double db);

/// 20 * log10(max(x, floor)); the default floor reads as -240 dB.
double lin_to_db(double x, double floor = 1e-12);

/// `lin_to_db` element by element: out[k] = lin_to_db(x[k], floor). `out` may be `x`.
void lin_to_db(const double* x, double* out, int n, double floor = 1e-12);

/// One-pole smoothing coefficient exp(-1 / (max(tau_s, 1e-9) * sr)). A step
/// reaches 63 % of its final value after one `tau_s` and 90 % after 2.303 tau.
double onepole_alpha(double tau_s, double sr);

}  // namespace vk
