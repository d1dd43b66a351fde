#include "engine/registry.hpp"

#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/echo.hpp"
#include "dsp/eq3.hpp"
#include "dsp/modfx.hpp"
#include "dsp/reverb.hpp"
#include "dsp/saturation.hpp"
#include "dsp/stereo.hpp"
#include "engine/groups.hpp"
#include "pitch/autotune.hpp"

namespace vk {

std::unique_ptr<ParamGroup> make_unit(std::string_view key, double sr, int bs) {
  if (key == "eq3") return std::make_unique<EQ3>(sr, bs);
  if (key == "compressor") return std::make_unique<Compressor>(sr, bs);
  if (key == "gate") return std::make_unique<NoiseGate>(sr, bs);
  if (key == "deesser") return std::make_unique<DeEsser>(sr, bs);
  if (key == "saturation") return std::make_unique<Saturation>(sr, bs);
  if (key == "chorus") return std::make_unique<Chorus>(sr, bs);
  if (key == "flanger") return std::make_unique<Flanger>(sr, bs);
  if (key == "doubler") return std::make_unique<Doubler>(sr, bs);
  if (key == "widener") return std::make_unique<Widener>(sr, bs);
  if (key == "echo") return std::make_unique<Echo2>(sr, bs);
  if (key == "reverb") return std::make_unique<Reverb2>(sr, bs);
  if (key == "autotune") return std::make_unique<Autotune>(sr, bs);
  if (key == "yin") return std::make_unique<Yin>(sr, bs);
  if (key == "adaptive") return std::make_unique<Adaptive>(sr, bs);
  if (key == "engine") return std::make_unique<EngineParams>(sr, bs);
  return nullptr;
}

}  // namespace vk
