/*
 * Pins the Autotune parameter table as users of the unit see it. The static Spec() supplies the
 * title and the parameter order, meta() on an instance the ranges, defaults, units and choices,
 * and get() the values a new unit starts with. A second test then sends names and values outside
 * that table through set() and expects an exception for each.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "pitch/autotune.hpp"

using namespace vk;

TEST(AutotuneParams, TableAsDeclared) {
  Autotune at;
  EXPECT_EQ(at.name(), "autotune");
  EXPECT_EQ(Autotune::Spec().title, "Autotune");
  EXPECT_TRUE(Autotune::Spec().implemented);
  EXPECT_TRUE(Autotune::Spec().pending.empty());
  EXPECT_EQ(Autotune::Spec().names(),
            (std::vector<std::string>{"bypass", "strength", "retune_ms", "humanize", "key", "scale",
                                      "formant_preserve", "max_shift_semitones", "unvoiced_passthrough",
                                      "voice_range"}));
  const Json m = at.meta();
  // Compared as text, since a JSON comparison by value would not tell 0 from 0.0: here the bounds
  // must print as integers, for strength as decimals.
  EXPECT_EQ(dump_json(m["retune_ms"]),
            "{\"min\": 0, \"max\": 200, \"default\": 30, \"unit\": \"ms\", \"curve\": \"log\", "
            "\"label\": \"RETUNE\", \"type\": \"float\"}");
  EXPECT_EQ(dump_json(m["strength"]),
            "{\"min\": 0.0, \"max\": 1.0, \"default\": 0.65, \"unit\": \"\", \"curve\": \"lin\", "
            "\"label\": \"STRENGTH\", \"type\": \"float\"}");
  EXPECT_EQ(dump_json(m["max_shift_semitones"]),
            "{\"min\": 0, \"max\": 12, \"default\": 2, \"unit\": \"semitones\", \"curve\": \"lin\", "
            "\"label\": \"MAX SHIFT\", \"type\": \"float\"}");
  EXPECT_EQ(m["humanize"]["default"], 0.3);
  EXPECT_EQ(m["bypass"]["label"], "BYPASS");
  EXPECT_EQ(m["formant_preserve"]["label"], "FORMANT");
  EXPECT_EQ(m["formant_preserve"]["default"], true);
  EXPECT_EQ(m["unvoiced_passthrough"]["label"], "UNVOICED THRU");
  EXPECT_EQ(m["key"]["values"],
            Json::array({"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}));
  EXPECT_EQ(
      m["scale"]["values"],
      Json::array({"major", "natural_minor", "harmonic_minor", "melodic_minor", "dorian", "phrygian",
                   "lydian", "mixolydian", "major_pentatonic", "minor_pentatonic", "blues", "chromatic"}));
  EXPECT_EQ(m["voice_range"]["values"], Json::array({"bass", "baritone", "tenor", "alto", "soprano"}));
  EXPECT_EQ(m["voice_range"]["label"], "VOICE RANGE");
  EXPECT_EQ(at.get("voice_range"), "baritone");
  EXPECT_EQ(at.get("retune_ms"), 30.0);
}

TEST(AutotuneParams, RefusesOutOfTableValues) {
  Autotune at;
  // Only the sharp spelling is in the table, so this note has to be given as C#.
  EXPECT_THROW(at.set("key", "Db"), ValueError);
  EXPECT_THROW(at.set("scale", "ionian"), ValueError);
  EXPECT_THROW(at.set("strength", 1.01), ValueError);
  EXPECT_THROW(at.set("nope", 1), KeyError);
  // The refused 1.01 left the default in place.
  EXPECT_EQ(at.get("strength"), 0.65);
}
