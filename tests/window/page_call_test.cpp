// The page's messages over the window's script bridge: what reaches the
// program as a call, and what is dropped without ending the window.

#include "window/page_call.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vk;

TEST(PageCall, WellFormedCallsAndTheirDefaults) {
  struct Case {
    const char* text;
    const char* op;
    long long id;
    const char* args;
  };
  const Case cases[] = {
      {R"({"op": "geometry", "id": 7, "args": [1, "a"]})", "geometry", 7, R"([1,"a"])"},
      {R"({"op": "minimize"})", "minimize", 0, "[]"},
      // An id the page should never send is answered to no waiting call.
      {R"({"op": "minimize", "id": "7"})", "minimize", 0, "[]"},
      {R"({"op": "minimize", "id": 1.5})", "minimize", 0, "[]"},
      {R"({"op": "__drag", "args": {"x": 1}})", "__drag", 0, R"({"x":1})"},
  };
  for (const auto& c : cases) {
    const auto call = read_page_call(c.text);
    ASSERT_TRUE(call) << c.text;
    EXPECT_EQ(call->op, c.op) << c.text;
    EXPECT_EQ(call->id, c.id) << c.text;
    EXPECT_EQ(call->args.dump(), c.args) << c.text;
  }
}

TEST(PageCall, AnythingElseIsDroppedNotThrown) {
  // These used to throw out of the library's signal handler (a non-text op,
  // an overflowing number) or recurse without bound (deep nesting).
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {"",
                               "null",
                               "not json",
                               "[1, 2]",
                               R"({"id": 3})",
                               R"({"op": 5, "id": 3})",
                               R"({"op": ["minimize"]})",
                               R"({"op": "minimize", "id": 1e999})",
                               R"({"op": "minimize", "args": )" + deep + "}"};
  for (const auto& text : cases) EXPECT_FALSE(read_page_call(text)) << text.substr(0, 60);
}

TEST(PageCall, RepliesWithInvalidTextStillReachThePage) {
  // A file name that is not UTF-8 in a result.
  const Json result = {{"path", std::string("/songs/caf\xe9.wav")}};
  EXPECT_EQ(page_reply_json(result), "{\"path\":\"/songs/caf\\ufffd.wav\"}");
  EXPECT_EQ(page_reply_json(Json{{"name", "Микрофон"}}),
            "{\"name\":\"\\u041c\\u0438\\u043a\\u0440\\u043e\\u0444\\u043e\\u043d\"}");
}
