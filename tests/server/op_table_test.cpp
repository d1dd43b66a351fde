// The operation table: the READMEs list exactly its operations, in its order,
// and every entry's required fields are refused by name before it acts.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/error.hpp"
#include "fixture.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// The backticked names of the paragraph that follows `heading` in `file`, up
// to the first sentence that is not a list of names.
std::vector<std::string> listed_ops(const fs::path& file, const std::string& heading) {
  std::ifstream in(file);
  std::string line, text;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == heading;
      continue;
    }
    if (line.empty() && !text.empty()) break;
    text += line + " ";
  }
  // The list ends with the first full stop.
  text = text.substr(0, text.find('.'));
  std::vector<std::string> names;
  const std::regex name("`([a-z_0-9]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST(OpTable, TheReadmesListExactlyTheTablesOperationsInItsOrder) {
  TempDir dir;
  Bridge b(test_bridge_options(dir.path()));
  const fs::path root = VK_SOURCE_DIR;
  struct Case {
    fs::path file;
    std::string heading;
  };
  for (const Case& c : {Case{root / "README.md", "### WebSocket operations this build answers"},
                        Case{root / "src" / "server" / "README.md", "## Operations this build answers"}}) {
    const std::vector<std::string> listed = listed_ops(c.file, c.heading);
    EXPECT_EQ(listed, b.ops()) << c.file << " under \"" << c.heading << "\"";
  }
}

TEST(OpTable, NamesAreUniqueAndEveryEntryHasAHandler) {
  OpTable t = standard_ops();
  EXPECT_THROW(t.add({"ping", {}, [](Bridge&, const Json&, const Reply&) {}}), ValueError);
  EXPECT_THROW(t.add({"new_op", {}, nullptr}), ValueError);
  EXPECT_EQ(t.find("new_op"), nullptr);
  ASSERT_NE(t.find("set"), nullptr);
  EXPECT_EQ(t.find("set")->name, "set");
}

TEST(OpTable, RequiredFieldsAreRefusedByNameInDeclaredOrder) {
  const OpEntry e{"x", {{"unit", true, "effect"}, {"param"}, {"seconds", false}, {"value"}}, nullptr};
  struct Case {
    Json msg;
    const char* missing;  // nullptr: accepted
  };
  const Case cases[] = {
      {Json::object(), "unit"},
      {Json{{"param", 1}, {"value", 1}}, "unit"},
      {Json{{"effect", nullptr}}, "param"},  // `effect` stands in for `unit`, whatever its value
      {Json{{"unit", "echo"}, {"param", "wet"}}, "value"},
      {Json{{"unit", "echo"}, {"param", "wet"}, {"value", 0}}, nullptr},  // `seconds` is optional
  };
  for (const Case& c : cases) {
    if (!c.missing) {
      EXPECT_NO_THROW(check_fields(e, c.msg)) << c.msg;
      continue;
    }
    try {
      check_fields(e, c.msg);
      ADD_FAILURE() << c.msg << " was accepted";
    } catch (const KeyError& err) {
      EXPECT_STREQ(err.what(), c.missing) << c.msg;
    }
  }
}

}  // namespace
