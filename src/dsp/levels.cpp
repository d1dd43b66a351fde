/*
 * Converts between decibels and linear amplitude, singly or by array, and turns time constants
 * into smoothing coefficients; 20 dB is a factor of 10.
 */
#include "dsp/levels.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

double db_to_lin(double db) { return std::pow(10.0, db / 20.0); }

double lin_to_db(double x, double floor) { return 20.0 * std::log10(std::max(x, floor)); }

void lin_to_db(const double* x, double* out, int n, double floor) {
  for (int k = 0; k < n; ++k) out[k] = 20.0 * std::log10(std::max(x[k], floor));
}

double onepole_alpha(double tau_s, double sr) { return std::exp(-1.0 / (std::max(tau_s, 1e-9) * sr)); }

}  // namespace vk
