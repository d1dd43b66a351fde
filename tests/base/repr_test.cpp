/*
 * Pins the text forms used in messages and saved JSON. repr writes values the way Python literals
 * look, dump_json controls order and escaping, and truthy decides which values count as true.
 */
#include "base/repr.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

using vk::Json;

TEST(Repr, FloatsAlwaysCarryAFractionOrExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // Exponents start below 0.0001 and from 1e16 upwards, with at least two digits, so 2.5e-7
  // becomes 2.5e-07. Other values keep a fraction even when whole, and negative zero keeps its
  // sign.
  const Case cases[] = {{30.0, "30.0"},
                        {0.1, "0.1"},
                        {-18.0, "-18.0"},
                        {1e-05, "1e-05"},
                        {0.0001, "0.0001"},
                        {1e16, "1e+16"},
                        {1234567890123456.0, "1234567890123456.0"},
                        {2.5e-7, "2.5e-07"},
                        {0.8912509381337456, "0.8912509381337456"},
                        {-0.0, "-0.0"},
                        {48000.0, "48000.0"}};
  for (const auto& c : cases) EXPECT_EQ(vk::repr_float(c.v), c.text) << c.text;
}

TEST(Repr, LiteralForms) {
  EXPECT_EQ(vk::repr(Json("loud")), "'loud'");
  EXPECT_EQ(vk::repr(Json("it's")), "'it\\'s'");
  EXPECT_EQ(vk::repr(Json(true)), "True");
  EXPECT_EQ(vk::repr(Json(nullptr)), "None");
  EXPECT_EQ(vk::repr(Json(64)), "64");
  EXPECT_EQ(vk::repr(Json::array({"a", 1})), "['a', 1]");
  EXPECT_EQ(vk::repr_list({"major", "minor"}), "['major', 'minor']");
  EXPECT_EQ(vk::kind_name(Json::array()), "list");
  EXPECT_EQ(vk::kind_name(Json(1)), "int");
  EXPECT_EQ(vk::kind_name(Json("x")), "str");
}

TEST(Json, DumpKeepsOrderAndEscapesNonAscii) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = "caf\xc3\xa9";
  EXPECT_EQ(vk::dump_json(j), "{\"z\": 1, \"a\": \"caf\\u00e9\"}");
  EXPECT_EQ(vk::dump_json(j, 2), "{\n  \"z\": 1,\n  \"a\": \"caf\\u00e9\"\n}");
}

TEST(Json, Truthiness) {
  for (const char* f : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(vk::truthy(Json::parse(f))) << f;
  // A container counts as true when it has an element, even if that element is 0.
  for (const char* t : {"true", "1", "-0.5", "\"x\"", "[0]", "{\"a\":0}"})
    EXPECT_TRUE(vk::truthy(Json::parse(t))) << t;
}
