/*
 * Holds the fixed tables that describe the built-in pedals and answers lookups in them. Each row
 * of `kPedals` points at one parameter table above it, and `builtin_pedals` and `find_pedal` hand
 * out views of those rows. Everything is constant and has static storage, so there is nothing to
 * initialise, lock or free, and the results stay valid for the whole run.
 */
#include "engine/pedal_catalog.hpp"

#include <array>

namespace vk {

namespace {

// The columns are key, label, minimum, maximum, default and unit, in the field order of
// `PedalParam`. The initialisers are positional, so swapping two of the numbers still compiles.
constexpr PedalParam kReverb[] = {{"room_size", "ROOM", 0.0, 1.0, 0.5, ""},
                                  {"wet_level", "WET", 0.0, 1.0, 0.33, ""},
                                  {"dry_level", "DRY", 0.0, 1.0, 0.4, ""},
                                  {"damping", "DAMP", 0.0, 1.0, 0.5, ""},
                                  {"width", "WIDTH", 0.0, 1.0, 1.0, ""}};
// Feedback stops at 0.95, short of 1.0, the point where a feedback loop no longer dies away. At
// 0.95 ten passes still leave about 60 % of the level.
constexpr PedalParam kDelay[] = {{"delay_seconds", "TIME", 0.01, 2.0, 0.25, "s"},
                                 {"feedback", "REPEATS", 0.0, 0.95, 0.3, ""},
                                 {"mix", "MIX", 0.0, 1.0, 0.3, ""}};
constexpr PedalParam kChorus[] = {{"rate_hz", "RATE", 0.1, 10.0, 1.0, "Hz"},
                                  {"depth", "DEPTH", 0.0, 1.0, 0.25, ""},
                                  {"centre_delay_ms", "DELAY", 1.0, 30.0, 7.0, "ms"},
                                  {"feedback", "FEEDBACK", 0.0, 0.95, 0.0, ""},
                                  {"mix", "MIX", 0.0, 1.0, 0.5, ""}};
constexpr PedalParam kPhaser[] = {{"rate_hz", "RATE", 0.1, 10.0, 1.0, "Hz"},
                                  {"depth", "DEPTH", 0.0, 1.0, 0.5, ""},
                                  {"centre_frequency_hz", "FREQ", 100.0, 8000.0, 1300.0, "Hz"},
                                  {"feedback", "FEEDBACK", 0.0, 0.95, 0.0, ""},
                                  {"mix", "MIX", 0.0, 1.0, 0.5, ""}};
// A ratio of 1 means no compression. In the usual sense of the term, the default of 3 turns 12 dB
// above the threshold into 4 dB.
constexpr PedalParam kCompressor[] = {{"threshold_db", "THRESH", -60.0, 0.0, -18.0, "dB"},
                                      {"ratio", "RATIO", 1.0, 20.0, 3.0, ""},
                                      {"attack_ms", "ATTACK", 0.1, 100.0, 5.0, "ms"},
                                      {"release_ms", "RELEASE", 10.0, 1000.0, 100.0, "ms"}};
// The label says CEILING while the key is `threshold_db`. That key also appears in the compressor,
// gate and clipper tables with other ranges, so a range must be looked up by pedal and key
// together.
constexpr PedalParam kLimiter[] = {{"threshold_db", "CEILING", -30.0, 0.0, -6.0, "dB"},
                                   {"release_ms", "RELEASE", 10.0, 1000.0, 100.0, "ms"}};
constexpr PedalParam kNoiseGate[] = {{"threshold_db", "THRESH", -100.0, 0.0, -45.0, "dB"},
                                     {"ratio", "RATIO", 1.0, 20.0, 10.0, ""},
                                     {"attack_ms", "ATTACK", 0.1, 100.0, 1.0, "ms"},
                                     {"release_ms", "RELEASE", 10.0, 1000.0, 100.0, "ms"}};
constexpr PedalParam kGain[] = {{"gain_db", "GAIN", -24.0, 24.0, 6.0, "dB"}};
// The cutoff ranges here and in the low pass differ but overlap from 200 to 1000 Hz, under the
// same key.
constexpr PedalParam kHighPass[] = {{"cutoff_frequency_hz", "CUTOFF", 20.0, 1000.0, 90.0, "Hz"}};
constexpr PedalParam kLowPass[] = {{"cutoff_frequency_hz", "CUTOFF", 200.0, 20000.0, 8000.0, "Hz"}};
// The default `q` of 0.707 is about 1 divided by the square root of 2.
constexpr PedalParam kPeak[] = {{"cutoff_frequency_hz", "FREQ", 40.0, 16000.0, 3000.0, "Hz"},
                                {"gain_db", "GAIN", -18.0, 18.0, 6.0, "dB"},
                                {"q", "Q", 0.1, 10.0, 0.707, ""}};
constexpr PedalParam kLadder[] = {{"cutoff_hz", "CUTOFF", 50.0, 16000.0, 1200.0, "Hz"},
                                  {"resonance", "RESO", 0.0, 1.0, 0.2, ""},
                                  {"drive", "DRIVE", 1.0, 20.0, 1.0, ""}};
// Drive is in decibels: the default of 15 dB is a gain of about 5.6, and the top of 60 dB is 1000.
constexpr PedalParam kDistortion[] = {{"drive_db", "DRIVE", 0.0, 60.0, 15.0, "dB"}};
// The default of -18 dB is an amplitude of about 0.126.
constexpr PedalParam kClipping[] = {{"threshold_db", "THRESH", -40.0, 0.0, -18.0, "dB"}};
// The value is a double like the others, so nothing in this table keeps it to whole bits.
constexpr PedalParam kBitcrush[] = {{"bit_depth", "BITS", 1.0, 16.0, 8.0, ""}};
// The frequency ratio is 2 to the power of semitones / 12, so the range runs from 0.5 to 2 and the
// default of 0 is no shift.
constexpr PedalParam kPitchShift[] = {{"semitones", "SEMIS", -12.0, 12.0, 0.0, ""}};

// The row order is the order callers list the pedals in. The array size is part of the type: a
// seventeenth row without a new count fails to compile, but a removed row would leave a blank one
// at the end.
constexpr std::array<PedalSpec, 16> kPedals{{
    {"reverb", "Reverb", "space", "Puts a room around the voice. The one to try first.", kReverb},
    {"delay", "Delay", "space", "Repeats. Short for slapback, long for the big chorus.", kDelay},
    {"chorus", "Chorus", "space", "Thickens a thin voice into several of you.", kChorus},
    {"phaser", "Phaser", "space", "That sweeping jet-plane swirl.", kPhaser},
    {"compressor", "Compressor", "level", "Evens out loud and quiet. Makes you sound produced.", kCompressor},
    {"limiter", "Limiter", "level", "Hard ceiling. Stops the shout from clipping.", kLimiter},
    {"noisegate", "Noise Gate", "level", "Shuts the mic between lines. Kills room hiss.", kNoiseGate},
    {"gain", "Gain", "level", "Just louder or quieter. Boring and essential.", kGain},
    {"highpass", "High Pass", "tone", "Cuts rumble and pops from under the voice.", kHighPass},
    {"lowpass", "Low Pass", "tone", "Cuts the top. Darker, warmer, further away.", kLowPass},
    {"peak", "EQ Peak", "tone", "Boost or cut one spot. Presence lives near 3 kHz.", kPeak},
    {"ladder", "Ladder Filter", "tone", "Synth-style filter with bite when you push DRIVE.", kLadder},
    {"distortion", "Distortion", "dirt", "Grit and edge. A little goes a long way.", kDistortion},
    {"clipping", "Clipper", "dirt", "Squares off the peaks. Harder than distortion.", kClipping},
    {"bitcrush", "Bitcrusher", "dirt", "Lo-fi, crunchy, old video game.", kBitcrush},
    {"pitchshift", "Pitch Shift", "pitch", "Moves you up or down in semitones. 12 is an octave.",
     kPitchShift},
}};

}  // namespace

std::span<const PedalSpec> builtin_pedals() { return kPedals; }

// The match is exact and case-sensitive, on the key and not the display name: `highpass` is found,
// `High Pass` is not. The pointer refers to the static table and must not be freed.
const PedalSpec* find_pedal(std::string_view key) {
  for (const auto& p : kPedals)
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace vk
