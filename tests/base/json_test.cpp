// The bounded JSON reader every file and command-line value goes through.

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

using namespace vk;

namespace {

std::string nested_lists(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\": ";
  s += "1";
  s += std::string(static_cast<size_t>(depth), '}');
  return s;
}

}  // namespace

TEST(ParseJson, NestingUpToTheLimitIsRead) {
  Json lists = parse_json(nested_lists(JSON_MAX_DEPTH, "7"));
  const Json* v = &lists;
  for (int i = 0; i < JSON_MAX_DEPTH; ++i) v = &(*v)[0];
  EXPECT_EQ(*v, Json(7));
  Json objects = parse_json(nested_objects(JSON_MAX_DEPTH));
  EXPECT_TRUE(objects.is_object());
}

TEST(ParseJson, DeeperNestingIsAValueErrorNotACrash) {
  // 50,000 levels is the 100 KB preset that used to overflow the stack while
  // the parsed value was copied.
  const std::string cases[] = {nested_lists(JSON_MAX_DEPTH + 1), nested_lists(50000),
                               nested_objects(JSON_MAX_DEPTH + 1), "{\"k\": " + nested_lists(100000) + "}",
                               nested_lists(100000).substr(0, 100000)};  // deep and unterminated
  for (const auto& text : cases) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted " << text.size() << " bytes";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid JSON: nested deeper than 64 levels") << text.size();
    }
  }
}

TEST(ParseJson, SyntaxErrorsAndOverflowingNumbersKeepTheParserDescription) {
  const struct {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"{\"a\": }", "invalid JSON: [json.exception.parse_error.101]"},
      // A number no type can hold used to escape as the parser's own
      // out_of_range and end the program.
      {"{\"blocksize\": 9223372036854e75808}", "invalid JSON: [json.exception.out_of_range.406]"},
      {"[1e400]", "invalid JSON: [json.exception.out_of_range.406]"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
}
