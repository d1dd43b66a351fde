// Files in the user's folders that nobody should have written: the rack must
// still open, and loading one by name is an ordinary refusal.

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "fixture.hpp"

namespace vk::test {
namespace {

TEST(HostileFiles, ARunawayNestedUserPresetDoesNotTakeTheCatalogDown) {
  TempDir dir;
  BridgeOptions o = test_bridge_options(dir.path());
  const fs::path user = o.presets_user_dir;
  // 50,000 nested lists (100 KB), bare and under "meta".
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  write_file(user / "deep.json", deep);
  write_file(user / "deep-meta.json", R"({"meta": {"title": )" + deep + "}}");
  Bridge bridge(std::move(o));
  Json catalog = bridge.preset_catalog();
  std::vector<std::string> names;
  for (const auto& e : catalog) names.push_back(e["name"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "deep"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "tolvo-rock"), names.end());
  for (const auto& e : catalog) {
    // Unreadable: the name stands in for the title.
    if (e["name"] == "deep-meta") {
      EXPECT_EQ(e["title"], "DEEP META");
    }
  }
  for (const char* name : {"deep", "deep-meta"}) {
    try {
      bridge.load_preset(name);
      ADD_FAILURE() << name << " loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      EXPECT_EQ(std::string(e.what()), "invalid JSON: nested deeper than 64 levels");
    }
  }
  EXPECT_EQ(bridge.load_preset("tolvo-rock"), "tolvo-rock");
}

TEST(HostileFiles, ARunawayNestedSettingsFileStillLetsTheBridgeStart) {
  TempDir dir;
  BridgeOptions o = test_bridge_options(dir.path());
  write_file(*o.settings_file, "{\"zz\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  Bridge bridge(std::move(o));
  EXPECT_TRUE(bridge.preset_catalog().is_array());
}

// A save killed between writing its temporary and renaming it leaves the
// temporary in the user's preset folder; the next start removes it, and only
// names of that pattern.
TEST(HostileFiles, AServerStartClearsWhatAKilledPresetSaveLeft) {
  TempDir dir;
  BridgeOptions o = test_bridge_options(dir.path());
  const fs::path user = o.presets_user_dir;
  const std::string left = ".vk-" + std::to_string(::getpid()) + "-abc123.tmp";
  ASSERT_TRUE(is_atomic_temporary_name(left));
  write_file(user / left, "{\"effects\": {\"rev");
  const char* others[] = {"mine.json", "mine.json.tmp", ".vk-notes.tmp"};
  for (const char* name : others) write_file(user / name, "{}");
  auto bridge = std::make_shared<Bridge>(std::move(o));
  write_ui(dir.path() / "ui");
  RackServer server(bridge, 0, 0, "127.0.0.1", false, dir.path() / "ui");
  EXPECT_FALSE(fs::exists(user / left));
  for (const char* name : others) EXPECT_TRUE(fs::exists(user / name)) << name;
}

}  // namespace
}  // namespace vk::test
