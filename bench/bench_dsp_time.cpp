// Per-block cost of the time-based units (48 kHz, 128 frames), each alone and
// engaged, on a voice-like tone with a level swell; each again on NaN,
// infinite and denormal input. With JUCE installed, juce_dsp's nearest
// processors run on the same signal (bench/juce_time.hpp names them).
//
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// for medians.

#include "dsp/echo.hpp"
#include "dsp/modfx.hpp"
#include "dsp/reverb.hpp"
#include "dsp/stereo.hpp"
#include "unit_bench.hpp"

#ifdef VK_BENCH_JUCE
#include "juce_time.hpp"
#endif

namespace {

using vk::bench::add_unit;
// One constant feeds both our units and the JUCE processors, so a change to it moves both sides of
// the comparison together.
constexpr vk::bench::Voice kVoice{0.0, 0.1};

// Passed as the setup step for units measured at their other defaults; the lambdas below call it
// first and then change one parameter.
template <typename Unit>
void engaged(Unit& u) {
  u.set_bypass(false);
}

// The names given here are repeated as plain strings in main's table, so a rename has to be made
// in both places.
void register_ours() {
  add_unit<vk::Echo2>("BM_Echo_Mono", 1, kVoice, engaged<vk::Echo2>);
  add_unit<vk::Echo2>("BM_Echo_PingPong", 1, kVoice, [](vk::Echo2& u) {
    engaged(u);
    u.set("ping_pong", true);
  });
  add_unit<vk::Echo2>("BM_Echo_Stereo", 2, kVoice, engaged<vk::Echo2>);
  add_unit<vk::Reverb2>("BM_Reverb_Mono", 1, kVoice, engaged<vk::Reverb2>);
  add_unit<vk::Reverb2>("BM_Reverb_Stereo", 2, kVoice, engaged<vk::Reverb2>);
  // Differs from BM_Reverb_Mono in damping alone, so the gap between the two is the cost of that
  // setting.
  add_unit<vk::Reverb2>("BM_Reverb_Damping099", 1, kVoice, [](vk::Reverb2& u) {
    engaged(u);
    u.set("damping", 0.99);
  });
  add_unit<vk::Chorus>("BM_Chorus_Mono", 1, kVoice, engaged<vk::Chorus>);
  // Differs from BM_Chorus_Mono in two ways, the 2 in place of 1 and the four voices, so the gap
  // between them is not the cost of the voices alone.
  add_unit<vk::Chorus>("BM_Chorus_Stereo4Voices", 2, kVoice, [](vk::Chorus& u) {
    engaged(u);
    u.set("voices", 4);
  });
  add_unit<vk::Flanger>("BM_Flanger_Mono", 1, kVoice, engaged<vk::Flanger>);
  add_unit<vk::Flanger>("BM_Flanger_Stereo", 2, kVoice, engaged<vk::Flanger>);
  add_unit<vk::Doubler>("BM_Doubler_Mono", 1, kVoice, engaged<vk::Doubler>);
  add_unit<vk::Widener>("BM_Widener_Stereo", 2, kVoice, engaged<vk::Widener>);
}

}  // namespace

// Registration has to come before run_main, because Google Benchmark runs only what is registered
// when the run begins.
int main(int argc, char** argv) {
  register_ours();
#ifdef VK_BENCH_JUCE
  vk::bench::register_juce_time(kVoice);
#endif
  // Each pair joins a readable label to the exact name of a benchmark from register_ours; all
  // twelve registered there have an entry.
  return vk::bench::run_main(argc, argv,
                             {{"echo (mono)", "BM_Echo_Mono"},
                              {"echo (ping-pong)", "BM_Echo_PingPong"},
                              {"echo (stereo)", "BM_Echo_Stereo"},
                              {"reverb (mono)", "BM_Reverb_Mono"},
                              {"reverb (stereo)", "BM_Reverb_Stereo"},
                              {"reverb (damping 0.99)", "BM_Reverb_Damping099"},
                              {"chorus (mono)", "BM_Chorus_Mono"},
                              {"chorus (stereo, 4 voices)", "BM_Chorus_Stereo4Voices"},
                              {"flanger (mono)", "BM_Flanger_Mono"},
                              {"flanger (stereo)", "BM_Flanger_Stereo"},
                              {"doubler", "BM_Doubler_Mono"},
                              {"widener (stereo)", "BM_Widener_Stereo"}});
}
