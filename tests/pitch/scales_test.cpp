/*
 * Checks note arithmetic: snapping a frequency to the nearest degree of a key and scale, and
 * naming the note nearest to a frequency. Frequencies of zero or below count as no pitch and give
 * placeholder results, while unknown key or scale names throw.
 */
#include "pitch/scales.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/error.hpp"

using namespace vk;

TEST(AutotuneNotes, SnapHz) {
  EXPECT_NEAR(snap_hz(225.14, "A", "major"), 220.0, 1e-9);
  EXPECT_EQ(snap_hz(0.0, "C", "major"), 0.0);
  EXPECT_EQ(snap_hz(-3.0, "G#", "blues"), 0.0);
  // Exact halfway cases: the earlier degree in table order wins.
  const double b3_c4 = 440.0 * std::pow(2.0, (59.5 - 69.0) / 12.0);
  EXPECT_NEAR(snap_hz(b3_c4, "C", "chromatic"), 261.6255653005986, 1e-9);
  EXPECT_NEAR(snap_hz(254.1776, "C", "chromatic"), 261.6255653005986, 1e-9);
  EXPECT_NEAR(snap_hz(311.1269837220809, "C", "major"), 293.6647679174076, 1e-9);
  EXPECT_NEAR(snap_hz(330.0, "C", "major"), 329.6275569128699, 1e-9);
  // 466 Hz is 99.4 cents above A4 and 100.6 below B4, so A wins.
  EXPECT_NEAR(snap_hz(466.0, "A", "natural_minor"), 440.0, 1e-9);  // no A# in A minor
}

TEST(AutotuneNotes, SnapHzRefusesUnknownNames) {
  try {
    snap_hz(440.0, "C", "ionian");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(
        std::string(e.what()),
        "unknown scale 'ionian'; known: ['blues', 'chromatic', 'dorian', 'harmonic_minor', 'lydian', "
        "'major', 'major_pentatonic', 'melodic_minor', 'minor_pentatonic', 'mixolydian', 'natural_minor', "
        "'phrygian']");
  }
  try {
    snap_hz(440.0, "Db", "major");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(std::string(e.what()),
              "unknown key 'Db'; known: ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']");
  }
}

TEST(AutotuneNotes, NoteName) {
  struct Case {
    double f0;
    const char* name;
    int octave;
    double cents;
  };
  // Past the 50-cent midpoint the name moves up and the remainder turns negative: 51 above A4 is
  // A#4 at -49. Octave numbers change at C, so B3 is just below C4.
  for (const Case& c :
       {Case{440.0, "A", 4, 0.0}, Case{0.0, "--", 0, 0.0}, Case{-1.0, "--", 0, 0.0},
        Case{440.0 * std::pow(2.0, 49.0 / 1200.0), "A", 4, 49.0},
        Case{440.0 * std::pow(2.0, 51.0 / 1200.0), "A#", 4, -49.0}, Case{261.6255653005986, "C", 4, 0.0},
        Case{27.5, "A", 0, 0.0}, Case{246.94165062806206, "B", 3, 0.0}}) {
    const NoteName n = note_name(c.f0);
    EXPECT_EQ(n.name, c.name) << c.f0;
    EXPECT_EQ(n.octave, c.octave) << c.f0;
    EXPECT_NEAR(n.cents, c.cents, 1e-9) << c.f0;
  }
}
