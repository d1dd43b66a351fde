#include "dsp/vecmath.hpp"

namespace vk::vec {

#if defined(VK_VECMATH_LANES)
namespace {

// Built before main, so no thread ever waits on its first use.
const Tables g_tables = [] {
  Tables v{};
  for (int j = 0; j < 32; ++j) v.exp2_j[j] = std::exp2(j / 32.0);
  for (int i = 0; i < 128; ++i) {
    v.inv_m[i] = 1.0 / (1.0 + (i + 0.5) / 128.0);
    v.log_m[i] = -std::log(v.inv_m[i]);
  }
  return v;
}();

}  // namespace

const Tables& tables() { return g_tables; }
#endif

}  // namespace vk::vec
