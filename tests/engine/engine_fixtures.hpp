#pragma once
// Small fixtures shared by the engine tests.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/block.hpp"
#include "base/error.hpp"
#include "engine/chain.hpp"

namespace vk::test {

/// A frames x 2 block with f1(k) on channel 1 and f2(k) on channel 2.
inline OwnedBlock stereo_block(int n, const std::function<float(int)>& f1,
                               const std::function<float(int)>& f2) {
  OwnedBlock b(n, 2);
  for (int k = 0; k < n; ++k) {
    b.samples[k] = f1(k);
    b.samples[n + k] = f2(k);
  }
  return b;
}

inline float sine(int k, double freq = 440.0, double amp = 0.1, double sr = 48000.0) {
  return static_cast<float>(amp * std::sin(2.0 * M_PI * freq * k / sr));
}

/// Every audio unit bypassed, fixed input mode, nothing else touched.
inline void bypass_all(Chain& c, const char* mode = "stereo") {
  for (const auto& k : RACK_ORDER) c.set(k, "bypass", true);
  c.set("engine", "input_mode", mode);
}

/// The failure's kind and message, or "no failure".
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  return "no failure";
}

}  // namespace vk::test
