// "delete_preset": a user preset removed from the user folder, a shipped one
// of its name shown again, and the refusals that touch no file.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fixture.hpp"

namespace vk::test {
namespace {

using PresetDelete = ServerFixture;

fs::path user_dir(const TempDir& dir) { return dir.path() / "user" / "presets"; }

// Saves the chain with the given reverb wet as a user preset file.
void write_user_preset(const TempDir& dir, const std::string& stem, double wet) {
  auto chain = Chain::boot_chain();
  chain->set("reverb", "wet", wet);
  chain->save_preset(user_dir(dir) / (stem + ".json"));
}

// A folder whose entries cannot be removed, even by root (which write
// permissions do not stop): mode 0555, and the immutable flag where the
// caller may set it. Undone on destruction so the folder can go.
class LockedFolder {
 public:
  explicit LockedFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    if (::access(dir_.c_str(), W_OK) != 0) {
      locked_ = true;
      return;
    }
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = locked_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  ~LockedFolder() {
    if (immutable_) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    fs::permissions(dir_, fs::perms::owner_all);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  bool locked() const { return locked_; }

 private:
  fs::path dir_;
  bool locked_ = false;
  bool immutable_ = false;
};

TEST_F(PresetDelete, RemovesAUserPresetAndBroadcastsTheList) {
  write_user_preset(dir_, "my-take", 0.61);
  auto a = client();
  auto b = client();
  a->send_json({{"op", "delete_preset"}, {"name", " My Take "}, {"id", 4}});
  Json bcast = next(*a);
  Json reply = next(*a);
  EXPECT_EQ(bcast["type"], "presets");
  EXPECT_EQ(bcast["presets"], Json({"tolvo-rock"}));
  EXPECT_EQ(bcast["user"], Json::array());
  EXPECT_EQ(dump_json(reply),
            R"({"type": "ok", "op": "delete_preset", "name": "my-take", "shipped": false, "id": 4})");
  EXPECT_EQ(next(*b), bcast);
  EXPECT_FALSE(fs::exists(user_dir(dir_) / "my-take.json"));
}

TEST_F(PresetDelete, AShadowingUserPresetGivesWayToTheShippedOne) {
  write_user_preset(dir_, "tolvo-rock", 0.42);
  auto a = client();
  EXPECT_EQ(ask(*a, {{"op", "presets"}})["user"], Json({"tolvo-rock"}));  // the page can see the shadow
  Json bcast = ask(*a, {{"op", "delete_preset"}, {"name", "tolvo-rock"}});
  EXPECT_EQ(bcast["presets"], Json({"tolvo-rock"}));  // still offered: the shipped file
  EXPECT_EQ(bcast["user"], Json::array());
  Json reply = next(*a);
  EXPECT_EQ(reply["shipped"], true);
  EXPECT_TRUE(fs::exists(dir_.path() / "presets" / "tolvo-rock.json"));
  Json state = ask(*a, {{"op", "preset"}, {"name", "tolvo-rock"}});
  EXPECT_EQ(state["state"]["effects"]["reverb"]["wet"], 0.25);  // the factory value
  // A second delete finds no user file: the shipped preset is never removed.
  EXPECT_EQ(next(*a)["type"], "ok");
  Json e = ask(*a, {{"op", "delete_preset"}, {"name", "tolvo-rock"}});
  EXPECT_EQ(e["kind"], "FileNotFoundError");
  EXPECT_TRUE(fs::exists(dir_.path() / "presets" / "tolvo-rock.json"));
}

TEST_F(PresetDelete, RefusesMissingAndPathLikeNamesTouchingNothing) {
  write_user_preset(dir_, "keep", 0.3);
  write_user_preset(dir_, "presetsboot", 0.3);  // what "../presets/boot" would clean to
  const std::string user = user_dir(dir_).string();
  struct Case {
    std::string name, kind, message;
  };
  const Case cases[] = {
      {"nosuch", "FileNotFoundError", "no user preset 'nosuch' in " + user},
      {"it's", "FileNotFoundError", "no user preset 'its' in " + user},
      {"boot", "FileNotFoundError", "no user preset 'boot' in " + user},  // shipped only
      {"../presets/boot", "ValueError", "unusable preset name '../presets/boot'"},
      {"sub\\keep", "ValueError", "unusable preset name 'sub\\\\keep'"},
      {"..", "ValueError", "unusable preset name '..'"},
      {" #!? ", "ValueError", "unusable preset name ' #!? '"},
  };
  auto a = client();
  for (const auto& c : cases) {
    Json e = ask(*a, {{"op", "delete_preset"}, {"name", c.name}});
    EXPECT_EQ(e["type"], "error") << c.name;
    EXPECT_EQ(e["kind"], c.kind) << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
  }
  EXPECT_TRUE(fs::exists(user_dir(dir_) / "keep.json"));
  EXPECT_TRUE(fs::exists(user_dir(dir_) / "presetsboot.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "presets" / "boot.json"));
}

TEST_F(PresetDelete, AReadOnlyFolderKeepsTheFile) {
  write_user_preset(dir_, "tolvo-rock", 0.42);
  const fs::path file = user_dir(dir_) / "tolvo-rock.json";
  auto a = client();
  Json e;
  {
    LockedFolder lock(user_dir(dir_));
    if (!lock.locked()) GTEST_SKIP() << "cannot make a folder read-only here";
    e = ask(*a, {{"op", "delete_preset"}, {"name", "tolvo-rock"}});
  }
  EXPECT_EQ(e["type"], "error");
  EXPECT_EQ(e["kind"], "PermissionError");
  EXPECT_EQ(e["message"].get<std::string>().rfind("[Errno ", 0), 0u) << e["message"];
  EXPECT_NE(e["message"].get<std::string>().find("'" + file.string() + "'"), std::string::npos)
      << e["message"];
  EXPECT_TRUE(fs::exists(file));
  // The file is kept whole: the shadowing preset still loads.
  Json state = ask(*a, {{"op", "preset"}, {"name", "tolvo-rock"}});
  EXPECT_EQ(state["state"]["effects"]["reverb"]["wet"], 0.42);
}

}  // namespace
}  // namespace vk::test
