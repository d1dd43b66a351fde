#include "dsp/echo.hpp"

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
      false};
  return spec;
}

Echo2::Echo2(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) { reset(); }

}  // namespace vk
