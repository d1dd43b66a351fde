/*
 * Expands a seed into a full `SongPlan` and describes a plan as a JSON label. The label takes its
 * progressions and length from `layout`, so it follows the plan as it stands, including fields
 * changed after `plan_from_seed`.
 */
#include "song.hpp"

#include <array>
#include <random>

#include "harmony.hpp"

namespace vk::songgen {

namespace {

constexpr std::array<int, 8> PAD_PROGRAMS{89, 48, 0, 4, 16, 24, 50, 88};
constexpr std::array<int, 4> BASS_PROGRAMS{32, 33, 34, 38};
constexpr std::array<int, 8> LEAD_PROGRAMS{80, 73, 56, 65, 40, 11, 81, 71};

}  // namespace

const std::string& pitch_class_name(int pc) {
  static const std::array<std::string, 12> names{"C",  "C#", "D",  "D#", "E",  "F",
                                                 "F#", "G",  "G#", "A",  "A#", "B"};
  // Adding 12 after the first remainder brings negative input into range: -1 becomes 11, "B".
  return names[static_cast<std::size_t>(((pc % 12) + 12) % 12)];
}

const char* meter_name(Meter m) {
  switch (m) {
    case Meter::four_four:
      return "4/4";
    case Meter::three_four:
      return "3/4";
    case Meter::six_eight:
      return "6/8";
  }
  return "?";
}

// The order of draws is part of the result: adding, removing or moving one changes the later
// fields for existing seeds. Both branches of each conditional choice use one draw, so seeds stay
// in step. Plain remainders and comparisons are used on the generator's output, as the standard
// library's distributions may differ between implementations.
SongPlan plan_from_seed(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t n) { return static_cast<int>(rng() % n); };
  auto chance = [&](double p) { return rng() < p * 4294967296.0; };
  SongPlan s;
  s.seed = seed;
  // Seed 21 gives tonic 9 and, since 21 >= 12, minor: A minor.
  s.tonic = static_cast<int>(seed % 12);
  s.minor = (seed % 24) >= 12;
  int m = pick(4);
  s.meter = m < 2 ? Meter::four_four : (m == 2 ? Meter::three_four : Meter::six_eight);
  // In 6/8 the beat is the dotted quarter; its eighths run at three times it.
  s.bpm = s.meter == Meter::six_eight ? 60 + pick(81) : 60 + pick(141);
  if (chance(0.35)) s.count_in_bars = s.bpm > 130 ? 2 : 1;
  s.off_tonic = chance(0.35);
  // Six matches the tonic-first lists. There, the second index adds 1 to 5 before wrapping, so it
  // can't equal this one: 4 with a draw of 3 gives 8 % 6 = 2.
  s.progression_a = pick(6);
  // The second progression differs from a tonic-first opening.
  s.progression_b = s.off_tonic ? pick(6) : (s.progression_a + 1 + pick(5)) % 6;
  s.target_seconds = 35 + pick(21);
  s.pad_program = PAD_PROGRAMS[static_cast<std::size_t>(pick(PAD_PROGRAMS.size()))];
  s.bass_program = BASS_PROGRAMS[static_cast<std::size_t>(pick(BASS_PROGRAMS.size()))];
  s.lead_program = LEAD_PROGRAMS[static_cast<std::size_t>(pick(LEAD_PROGRAMS.size()))];
  s.lead_from_start = chance(0.5);
  s.fade_out = chance(0.3);
  return s;
}

// `seconds` runs from tick 0, so it includes the count-in bars as well as any final chord.
Json label(const SongPlan& plan) {
  Layout l = layout(plan);
  const Chord& first = (*l.a)[0];
  return Json{
      {"seed", plan.seed},
      {"tonic", pitch_class_name(plan.tonic)},
      {"mode", plan.minor ? "minor" : "major"},
      {"bpm", plan.bpm},
      {"meter", meter_name(plan.meter)},
      {"count_in_bars", plan.count_in_bars},
      {"off_tonic", plan.off_tonic},
      {"fade_out", plan.fade_out},
      {"first_chord", first.roman},
      {"progressions", Json::array({progression_name(*l.a), progression_name(*l.b)})},
      {"programs", Json{{"pad", plan.pad_program}, {"bass", plan.bass_program}, {"lead", plan.lead_program}}},
      {"seconds", l.end * l.seconds_per_tick},
  };
}

}  // namespace vk::songgen
