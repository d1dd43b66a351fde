// The pedal board's operations over a real WebSocket, with the real plug-in
// host module beside the test program.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vk::test {
namespace {

// Most cases use two clients: `a` sends the requests and `b` only listens, which shows what is
// broadcast and what stays between the server and the requester.
class Plugins : public ServerFixture {
 protected:
  /// The next frame of `c` that is neither a meter frame nor a state frame.
  static Json reply(WsClient& c, const Json& msg) { return ask(c, msg); }

  /// Proves `c` was sent nothing else: its next frame answers a ping.
  static void expect_nothing_pending(WsClient& c) {
    // Frames arrive in the order they were sent, so a leftover broadcast would be read here in
    // place of the pong.
    Json pong = ask(c, {{"op", "ping"}, {"id", "p"}});
    EXPECT_EQ(pong["type"], "pong") << pong.dump();
  }
};

TEST_F(Plugins, ListingHasItsFieldsInOrder) {
  auto a = client();
  Json l = reply(*a, {{"op", "vst"}});
  std::vector<std::string> keys;
  for (auto it = l.begin(); it != l.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their presence, so a new field in
  // the reply has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "slots", "backends", "builtin", "available", "note"}));
  EXPECT_EQ(l["type"], "vst");
  ASSERT_EQ(l["slots"].size(), 4u);
  // Labels count from 1 while slot numbers count from 0, so index 3 is "SLOT 4".
  EXPECT_EQ(l["slots"][3]["label"], "SLOT 4");
  EXPECT_EQ(l["backends"]["juce"], true);
  EXPECT_EQ(l["builtin"].size(), 16u);
  EXPECT_EQ(l["builtin"][0]["id"], "builtin:reverb");
  EXPECT_NE(l["note"].get<std::string>().find("\".vst3\" or \".clap\""), std::string::npos);
}

TEST_F(Plugins, LoadBroadcastsAndRepliesWithThePanel) {
  auto a = client(), b = client();
  Json r = reply(*a, {{"op", "vst_load"}, {"slot", 1}, {"path", "builtin:gain"}, {"id", 7}});
  EXPECT_EQ(r["type"], "vst");  // the broadcast reaches the requester first
  Json ok = next(*a);
  EXPECT_EQ(ok["type"], "ok");
  EXPECT_EQ(ok["op"], "vst_load");
  EXPECT_EQ(ok["id"], 7);
  EXPECT_EQ(ok["label"], "SLOT 2");
  EXPECT_EQ(ok["loaded"], true);
  EXPECT_EQ(ok["backend"], "juce-builtin");
  EXPECT_EQ(ok["params"][0]["name"], "gain_db");
  // Each broadcast also queues a frame for `b`. It has to be read at every step, or later checks
  // would see an older listing.
  Json seen = next(*b);
  EXPECT_EQ(seen["type"], "vst");
  EXPECT_EQ(seen["slots"][1]["plugin"], "Gain");

  // A parameter write lands, is broadcast and comes back read from the pedal.
  reply(*a, {{"op", "vst_param"}, {"slot", "1"}, {"param", "gain_db"}, {"value", -3.5}});
  Json set = next(*a);
  EXPECT_EQ(
      set, Json::parse(R"({"type": "ok", "op": "vst_param", "slot": 1, "param": "gain_db", "value": -3.5})"));
  EXPECT_EQ(next(*b)["slots"][1]["params"][0]["value"], -3.5);
  // A fractional slot is cut, not rounded: 1.9 addresses slot 1, as the listing `b` receives
  // confirms. `mix` belongs to the slot and not to the plug-in in it.
  reply(*a, {{"op", "vst_param"}, {"slot", 1.9}, {"param", "mix"}, {"value", 0.5}});
  EXPECT_EQ(next(*a)["value"], 0.5);
  EXPECT_EQ(next(*b)["slots"][1]["mix"], 0.5);

  // Unloading broadcasts, then replies with a fresh listing.
  Json gone = reply(*a, {{"op", "vst_unload"}, {"slot", 1}});
  // Both frames have type "vst" here: the first is the broadcast, the second the reply, which is a
  // listing and not an "ok".
  EXPECT_EQ(gone["type"], "vst");
  Json fresh = next(*a);
  EXPECT_EQ(fresh["type"], "vst");
  EXPECT_EQ(fresh["slots"][1]["loaded"], false);
  EXPECT_EQ(fresh["slots"][1]["mix"], 0.5) << "the slot's own parameters stay";
  EXPECT_EQ(next(*b)["type"], "vst");
  expect_nothing_pending(*b);
}

TEST_F(Plugins, RefusalsAreErrorsAndBroadcastNothing) {
  auto a = client(), b = client();
  struct Case {
    Json msg;
    std::string kind, message;
  };
  // An empty message means that only the kind is compared. Every slot is still empty, yet `mix` is
  // checked against its range, while `gain_db` fails because it needs a loaded plug-in. Valid
  // slots are 0 to 3, so 4 and -1 are both out of range, and "two" is not a number at all.
  const Case cases[] = {
      {{{"op", "vst_param"}, {"slot", 0}, {"param", "mix"}, {"value", 1.5}}, "ValueError", ""},
      {{{"op", "vst_param"}, {"slot", 0}, {"param", "gain_db"}, {"value", 1}},
       "RuntimeError",
       "SLOT 1: no plugin loaded"},
      {{{"op", "vst_editor"}, {"slot", 0}},
       "RuntimeError",
       "slot 0 has no openable editor (no plugin loaded)"},
      {{{"op", "vst_load"}, {"slot", 4}, {"path", "builtin:gain"}}, "IndexError", ""},
      {{{"op", "vst_unload"}, {"slot", -1}}, "IndexError", ""},
      {{{"op", "vst_load"}, {"slot", "two"}, {"path", "builtin:gain"}}, "ValueError", ""},
  };
  for (const Case& c : cases) {
    Json e = reply(*a, c.msg);
    EXPECT_EQ(e["type"], "error") << c.msg;
    EXPECT_EQ(e["kind"], c.kind) << c.msg << " " << e.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message) << c.msg;
    }
  }
  // One check after the loop covers all the cases, since a broadcast from any of them would still
  // be queued for `b`.
  expect_nothing_pending(*b);

  // The three reads take the broadcast and the reply for `a` and the broadcast for `b`, so the
  // refusals that follow start with empty queues.
  reply(*a, {{"op", "vst_load"}, {"slot", 2}, {"path", "builtin:reverb"}});
  next(*a);
  next(*b);
  Json e = reply(*a, {{"op", "vst_editor"}, {"slot", 2}});
  // The slot is now loaded, so the reason in brackets differs from the one given for an empty slot
  // above.
  EXPECT_EQ(e["message"], "slot 2 has no openable editor (the backend does not expose one)");
  e = reply(*a, {{"op", "vst_param"}, {"slot", 2}, {"param", "room_size"}, {"value", 2.0}});
  EXPECT_EQ(e["kind"], "ValueError");
  e = reply(*a, {{"op", "vst_param"}, {"slot", 2}, {"param", "colour"}, {"value", 2.0}});
  EXPECT_EQ(e["kind"], "KeyError");
  expect_nothing_pending(*b);
}

// A file that cannot be loaded is not a refused request: the reply is "ok" with `loaded` false,
// and the reason stands in the slot, where every client sees it.
TEST_F(Plugins, AFileThatIsNotAPluginIsReportedInItsSlot) {
  write_file(dir_.path() / "plugins" / "Fake.vst3", "not a plug-in\n");
  write_file(dir_.path() / "plugins" / "readme.txt", "words\n");
  auto a = client(), b = client();
  bridge().commit([&](const RackLock& lock, Publication&) {
    bridge().set_setting(lock, "vst_dirs", Json::array({(dir_.path() / "plugins").string()}));
  });
  Json l = reply(*a, {{"op", "vst"}});
  // The scan goes by suffix and not by content: the fake plug-in is listed, the text file is not.
  ASSERT_EQ(l["available"].size(), 1u) << l["available"].dump();
  const std::string path = l["available"][0]["path"];
  EXPECT_EQ(l["available"][0]["name"], "Fake");

  EXPECT_EQ(reply(*a, {{"op", "vst_load"}, {"slot", 0}, {"path", path}})["type"], "vst");
  Json ok = next(*a);
  EXPECT_EQ(ok["type"], "ok");
  EXPECT_EQ(ok["loaded"], false);
  EXPECT_EQ(ok["plugin"], "Fake");
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(ok["error"].get<std::string>().rfind("ValueError: ", 0), 0u) << ok["error"];
  Json seen = next(*b);
  EXPECT_EQ(seen["type"], "vst");
  EXPECT_EQ(seen["slots"][0]["error"], ok["error"]);

  // A path the scan did not list can still be requested. It ends as an error in the slot, too,
  // with a message about what the host loads.
  reply(*a, {{"op", "vst_load"}, {"slot", 0}, {"path", (dir_.path() / "plugins" / "readme.txt").string()}});
  EXPECT_EQ(next(*a)["error"].get<std::string>().rfind("ValueError: this host loads VST3 plug-ins", 0), 0u);
}

}  // namespace
}  // namespace vk::test
