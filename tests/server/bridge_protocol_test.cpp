// The control protocol over real loopback WebSocket connections.

#include "base/error.hpp"
#include "fixture.hpp"

namespace vk::test {
namespace {

using Protocol = ServerFixture;

// The raw WsClient is used here so that the test itself reads the first two frames. Nothing is
// sent, so both come from the connection alone.
TEST_F(Protocol, GreetsWithStateThenMetersBeforeAnyRequest) {
  WsClient c(ws_port());
  ASSERT_TRUE(c.upgraded());
  Json first = c.read_json();
  EXPECT_EQ(first["type"], "state");
  EXPECT_EQ(first["preset"], "boot");
  EXPECT_EQ(first["running"], false);
  EXPECT_EQ(first["engine"], "offline");
  EXPECT_EQ(c.read_json()["type"], "meters");
}

// Two clients are connected to tell the broadcast from the reply: a gets the param frame and then
// its ok, b gets the param frame. Whole dumps are compared, so the order of the fields counts as
// well as their values.
TEST_F(Protocol, SetBroadcastsTheLandedValueBeforeTheReply) {
  auto a = client();
  auto b = client();
  a->send_json({{"op", "set"}, {"effect", "reverb"}, {"param", "wet"}, {"value", 0.31}, {"id", 7}});
  Json bcast = next(*a);
  EXPECT_EQ(dump_json(bcast), R"({"type": "param", "effect": "reverb", "param": "wet", "value": 0.31})");
  Json reply = next(*a);
  EXPECT_EQ(dump_json(reply),
            R"({"type": "ok", "op": "set", "effect": "reverb", "param": "wet", "value": 0.31, "id": 7})");
  // The broadcast is the same text for everyone and carries no id; the 7 belongs to the reply to
  // a.
  EXPECT_EQ(dump_json(next(*b)), dump_json(bcast));
  // After the set the preset name carries a star, "boot*", to show that the rack has moved away
  // from the preset.
  Json state = ask(*a, {{"op", "get_state"}});
  EXPECT_EQ(state["preset"], "boot*");
  EXPECT_EQ(state["state"]["effects"]["reverb"]["wet"], 0.31);
}

// The value 5.0 is refused as a whole, not cut to the nearest allowed one. The chain, the preset
// name and the other client are each checked for a trace of it.
TEST_F(Protocol, ARefusedValueAnswersOnlyAnErrorAndChangesNothing) {
  auto a = client();
  auto b = client();
  const Json before = bridge().chain().get("reverb", "wet");
  Json err = ask(*a, {{"op", "set"}, {"effect", "reverb"}, {"param", "wet"}, {"value", 5.0}, {"id", 9}});
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["op"], "set");
  EXPECT_EQ(err["kind"], "ValueError");
  // An error frame leaves the id out, although the request carried 9, so a client cannot match
  // errors to requests by id.
  EXPECT_FALSE(err.contains("id"));
  EXPECT_EQ(bridge().chain().get("reverb", "wet"), before);
  EXPECT_EQ(bridge().preset_name(), "boot");
  // read_until gives null when the time runs out, so this waits 300 ms for a broadcast that must
  // not come.
  EXPECT_TRUE(b->read_until("param", 300).is_null());
  Json state = ask(*a, {{"op", "get_state"}});
  // The refusal stays readable in later state frames, as the kind, a colon and the message.
  EXPECT_EQ(state["error"], "ValueError: " + err["message"].get<std::string>());
}

// The reply repeats the op as it was sent, "set_param" and not "set", while both frames name the
// unit under "effect" whichever key the request used.
TEST_F(Protocol, SetAcceptsUnitInsteadOfEffect) {
  auto a = client();
  a->send_json({{"op", "set_param"}, {"unit", "echo"}, {"param", "mix"}, {"value", 0.2}});
  Json bcast = next(*a);
  Json reply = next(*a);
  EXPECT_EQ(bcast["effect"], "echo");
  EXPECT_EQ(reply["op"], "set_param");
  EXPECT_EQ(reply["effect"], "echo");
  EXPECT_FALSE(reply.contains("id"));
}

// Without a value the op flips the current setting. The start is read from the chain, so the two
// rounds expect the opposite and then the start again, whatever the boot preset holds.
TEST_F(Protocol, BypassTogglesAndAutotuneStaysPinned) {
  auto a = client();
  const bool start = bridge().chain().get("echo", "bypass").get<bool>();
  for (bool expected : {!start, start}) {
    a->send_json({{"op", "bypass"}, {"unit", "echo"}});
    Json bcast = next(*a);
    Json reply = next(*a);
    EXPECT_EQ(
        dump_json(bcast),
        dump_json(Json{{"type", "param"}, {"effect", "echo"}, {"param", "bypass"}, {"value", expected}}));
    EXPECT_EQ(dump_json(reply),
              dump_json(Json{{"type", "ok"}, {"op", "bypass"}, {"effect", "echo"}, {"value", expected}}));
  }
  // The autotune's bypass stays on: the request for false is accepted, but the broadcast and the
  // reply both report the true that landed.
  a->send_json({{"op", "bypass"}, {"effect", "autotune"}, {"value", false}});
  EXPECT_EQ(next(*a)["value"], true);
  EXPECT_EQ(next(*a)["value"], true);
}

TEST_F(Protocol, MalformedMessagesGetErrorFrames) {
  auto a = client();
  a->send_text("{nope");
  Json e1 = next(*a);
  EXPECT_EQ(e1["type"], "error");
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(e1["message"].get<std::string>().rfind("bad JSON: ", 0), 0u);
  // Text that does not parse has no op to repeat.
  EXPECT_FALSE(e1.contains("op"));
  // This is valid JSON but an array, so it gets past the parser and is refused for its shape. The
  // full dump shows that such an error has neither op nor kind.
  a->send_text("[1, 2]");
  EXPECT_EQ(dump_json(next(*a)), R"({"type": "error", "message": "a message must be an object"})");
}

// A KeyError's message is its text written as a quoted literal. A bare key gets single quotes, and
// a text that already holds single quotes gets double ones.
TEST_F(Protocol, LookupFailuresQuoteTheirText) {
  auto a = client();
  struct Case {
    Json msg;
    std::string op, message;
  };
  // A message without an op is treated as one whose op is the empty string. A set with neither
  // "effect" nor "unit" reports 'unit' as the missing key.
  const Case cases[] = {
      {{{"op", "frobnicate"}}, "frobnicate", "\"unknown op 'frobnicate'\""},
      {{{"nothing", 1}}, "", "\"unknown op ''\""},
      {{{"op", "set"}, {"effect", "reverb"}, {"value", 1}}, "set", "'param'"},
      {{{"op", "set"}, {"param", "wet"}, {"value", 1}}, "set", "'unit'"},
      {{{"op", "preset"}}, "preset", "'name'"},
  };
  for (const auto& c : cases) {
    Json e = ask(*a, c.msg);
    EXPECT_EQ(e["type"], "error") << c.msg;
    EXPECT_EQ(e["op"], c.op) << c.msg;
    EXPECT_EQ(e["kind"], "KeyError") << c.msg;
    EXPECT_EQ(e["message"], c.message) << c.msg;
  }
  // An op that is not a string comes back with its own type, the number 5. The text holds no
  // quotes around it, so the whole message fits in single quotes.
  Json e = ask(*a, {{"op", 5}});
  EXPECT_EQ(e["op"], 5);
  EXPECT_EQ(e["message"], "'unknown op 5'");
}

// An id may be any JSON value and is sent back whole. A null id counts as no id, so the pong then
// has only its type.
TEST_F(Protocol, PingHelloAndIdEchoes) {
  auto a = client();
  EXPECT_EQ(dump_json(ask(*a, {{"op", "ping"}, {"id", "a"}})), R"({"type": "pong", "id": "a"})");
  EXPECT_EQ(dump_json(ask(*a, {{"op", "ping"}, {"id", nullptr}})), R"({"type": "pong"})");
  EXPECT_EQ(dump_json(ask(*a, {{"op", "ping"}, {"id", {1, {{"x", true}}}}})),
            R"({"type": "pong", "id": [1, {"x": true}]})");
  a->send_json({{"op", "hello"}, {"id", 3}});
  // The meter pump may slip a frame of its own in ahead of the reply.
  Json state = a->read_json();
  while (state.value("type", "") == "meters") state = a->read_json();
  // The id goes on the state frame alone; the meters frame that follows has none, like those of
  // the pump.
  EXPECT_EQ(state["type"], "state");
  EXPECT_EQ(state["id"], 3);
  Json meters = a->read_json();  // written right behind the state frame
  EXPECT_EQ(meters["type"], "meters");
  EXPECT_FALSE(meters.contains("id"));
}

// Numbers the parser holds as a double (beyond 64 bits, or with a fraction or
// an exponent) would print differently; the reply carries the id's own text.
TEST_F(Protocol, NumberIdsComeBackExactlyAsSent) {
  auto a = client();
  // The first two lie one past the ends of the 64-bit ranges, 2^64 and -2^63 - 1, and the fourth
  // and fifth are the last values that still fit. 1.50 would lose its zero and 1E+2 its exponent
  // if they were printed from a double.
  const char* ids[] = {"18446744073709551616",
                       "-9223372036854775809",
                       "123456789012345678901234567890",
                       "18446744073709551615",
                       "-9223372036854775808",
                       "1.50",
                       "1E+2",
                       "0.1",
                       "7"};
  for (const char* id : ids) {
    // The request is put together as text, because building it as Json would turn the number into
    // a parsed value before it was sent.
    a->send_text(std::string("{\"op\": \"ping\", \"id\": ") + id + "}");
    std::optional<std::pair<int, std::string>> f;
    // Frames are taken unparsed for the same reason. The loop also ends when no frame comes, which
    // the assertion below then reports.
    do f = a->read_frame();
    while (f && f->second.rfind("{\"type\": \"meters\"", 0) == 0);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(f->second, std::string("{\"type\": \"pong\", \"id\": ") + id + "}");
  }
}

// Without "on" the op flips the switch, and the microphones start on, so the first request turns
// them off. The other client gets the same broadcast.
TEST_F(Protocol, MicsToggleAndBroadcast) {
  auto a = client();
  auto b = client();
  a->send_json({{"op", "mics"}, {"id", 1}});
  EXPECT_EQ(dump_json(next(*a)), R"({"type": "mics", "on": false})");
  EXPECT_EQ(dump_json(next(*a)), R"({"type": "ok", "op": "mics", "on": false, "id": 1})");
  EXPECT_EQ(dump_json(next(*b)), R"({"type": "mics", "on": false})");
  // A string is accepted for "on", and the frame answers with a plain true. The ok behind this
  // broadcast is left unread, as nothing more is asked on this connection.
  a->send_json({{"op", "mics"}, {"on", "yes"}});
  EXPECT_EQ(next(*a)["on"], true);
  EXPECT_TRUE(bridge().mics_on());
}

// Cleaning trims the ends, lowers the letters, turns spaces into dashes and drops the '#', which
// makes "my-take-2" the file name, the listed name and the current preset.
TEST_F(Protocol, SavePresetCleansTheName) {
  auto a = client();
  a->send_json({{"op", "save_preset"}, {"name", "  My Take #2 "}});
  Json bcast = next(*a);
  Json reply = next(*a);
  const fs::path want = dir_.path() / "user" / "presets" / "my-take-2.json";
  EXPECT_EQ(bcast["type"], "presets");
  EXPECT_EQ(bcast["preset"], "my-take-2");
  EXPECT_EQ(bcast["presets"], Json({"tolvo-rock", "my-take-2"}));
  EXPECT_EQ(reply["path"], want.string());
  EXPECT_TRUE(fs::exists(want));
  // Nothing is left of this name once it is cleaned, so it is refused. The message quotes the name
  // as it was sent, spaces included.
  Json e = ask(*a, {{"op", "save_preset"}, {"name", " #!?. "}});
  EXPECT_EQ(e["kind"], "ValueError");
  EXPECT_EQ(e["message"], "unusable preset name ' #!?. '");
}

TEST_F(Protocol, AFailedSaveLeavesNoTemporaryFile) {
  const fs::path user = dir_.path() / "user" / "presets";
  fs::create_directories(user / "blocked.json");  // a folder where the file should go
  auto a = client();
  // "Blocked" cleans to "blocked", so the target is the folder made above and the save fails with
  // the file system's kind of error.
  Json e = ask(*a, {{"op", "save_preset"}, {"name", "Blocked"}});
  EXPECT_EQ(e["type"], "error");
  EXPECT_EQ(e["kind"], "IsADirectoryError");
  for (const auto& entry : fs::directory_iterator(user))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  // A failed save must not take over the preset name.
  EXPECT_EQ(bridge().preset_name(), "boot");
  // A second save of one name replaces the file whole.
  for (double wet : {0.5, 0.77}) {
    bridge().apply("reverb", "wet", wet);
    EXPECT_EQ(ask(*a, {{"op", "save_preset"}, {"name", "Twice"}})["type"], "presets");
    EXPECT_EQ(next(*a)["type"], "ok");
  }
  // The file has to parse and hold the second value, 0.77 and not 0.5.
  EXPECT_EQ(Json::parse(read_file(user / "twice.json"))["effects"]["reverb"]["wet"], 0.77);
}

// The temporary file of a save has a short name of its own, so every name
// that fits the folder's limit as "<name>.json" can be saved.
TEST_F(Protocol, LongPresetNamesSave) {
  auto a = client();
  const fs::path user = dir_.path() / "user" / "presets";
  // With ".json" the longest makes 250 + 5 = 255 bytes, the usual limit for one file name on
  // Linux. A temporary name made by adding to the full name would exceed it.
  for (std::size_t length : {239u, 245u, 250u}) {
    // The letter 'n' is one byte and cleaning leaves it alone, so the length asked for is the
    // length on disk.
    const std::string name(length, 'n');
    Json bcast = ask(*a, {{"op", "save_preset"}, {"name", name}});
    EXPECT_EQ(bcast["type"], "presets") << length << " " << bcast.dump();
    EXPECT_EQ(next(*a)["type"], "ok") << length;
    EXPECT_TRUE(fs::exists(user / (name + ".json"))) << length;
  }
  for (const auto& entry : fs::directory_iterator(user))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(PresetName, CleaningTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Dots and slashes are dropped, so "a/../b" becomes one plain name, "ab". Letters outside ASCII
  // are kept and lowered, and a tab is dropped instead of becoming a dash. A name may clean to
  // nothing, which the save then refuses.
  const Case cases[] = {
      {"  My Take #2 ", "my-take-2"},
      {"a/../b", "ab"},
      {"Ünïcödé Take", "ünïcödé-take"},
      {"under_score-dash", "under_score-dash"},
      {"...", ""},
      {"  ", ""},
      {"Живой Звук", "живой-звук"},
      {"tab\there", "tabhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_preset_name(c.in), c.out) << c.in;
}

TEST(QuoteLiteral, PicksTheQuoteLikeALiteral) {
  EXPECT_EQ(quote_literal("param"), "'param'");
  EXPECT_EQ(quote_literal("unknown op 'x'"), "\"unknown op 'x'\"");
  // With both kinds of quote in the text, single quotes go around it and the inner single one is
  // escaped.
  EXPECT_EQ(quote_literal("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(quote_literal("back\\slash\nline"), "'back\\\\slash\\nline'");
  // Only the KeyError text is quoted here; the ValueError text passes unchanged.
  EXPECT_EQ(error_message("KeyError", "param"), "'param'");
  EXPECT_EQ(error_message("ValueError", "param"), "param");
}

TEST_F(Protocol, UserPresetShadowsTheShippedOne) {
  // This chain is separate from the server's and serves only to write the file, so 0.42 can reach
  // the rack only by loading the user's preset.
  auto user = Chain::boot_chain();
  user->set("reverb", "wet", 0.42);
  user->save_preset(dir_.path() / "user" / "presets" / "tolvo-rock.json");
  auto a = client();
  a->send_json({{"op", "preset"}, {"name", "tolvo-rock"}, {"id", 2}});
  Json state = next(*a);
  Json reply = next(*a);
  EXPECT_EQ(state["type"], "state");
  EXPECT_EQ(state["preset"], "tolvo-rock");
  EXPECT_EQ(state["state"]["effects"]["reverb"]["wet"], 0.42);
  EXPECT_EQ(dump_json(reply), R"({"type": "ok", "op": "preset", "name": "tolvo-rock", "id": 2})");
}

TEST_F(Protocol, MissingAndEscapingPresetNamesAreNotFound) {
  auto a = client();
  // The message names both folders, the user's first, which is also the one that wins when a name
  // is in both.
  const std::string dirs =
      " in " + (dir_.path() / "user" / "presets").string() + " or " + (dir_.path() / "presets").string();
  struct Case {
    std::string name, message;
  };
  // Joined to the shipped folder as it stands, "../presets/boot" would lead back to the shipped
  // boot preset; it is still answered as not found. The name with an apostrophe changes the quotes
  // around it.
  const Case cases[] = {
      {"nosuch", "no preset 'nosuch'" + dirs},
      {"../presets/boot", "no preset '../presets/boot'" + dirs},
      {"..", "no preset '..'" + dirs},
      {"it's", "no preset \"it's\"" + dirs},
  };
  for (const auto& c : cases) {
    Json e = ask(*a, {{"op", "preset"}, {"name", c.name}});
    EXPECT_EQ(e["kind"], "FileNotFoundError") << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
  }
  EXPECT_EQ(bridge().preset_name(), "boot");
}

TEST_F(Protocol, PresetsListAndCatalog) {
  auto a = client();
  Json r = ask(*a, {{"op", "presets"}});
  EXPECT_EQ(r["type"], "presets");
  EXPECT_EQ(r["presets"], Json({"tolvo-rock"}));
  ASSERT_EQ(r["catalog"].size(), 1u);
  // Catalogue fields with nothing to say are sent as empty texts and not left out.
  EXPECT_EQ(dump_json(r["catalog"][0]), R"({"name": "tolvo-rock", "title": "TOLVO ROCK", "inspired_by": "", )"
                                        R"("why": "", "disclaimer": "", "kind": "preset"})");
  EXPECT_EQ(r["preset"], "boot");
  // Every shipped name, offered or not ("boot"), so the page can warn before a
  // save shadows one; a user preset of its own name is not among them.
  EXPECT_EQ(r["shipped"], Json({"boot", "tolvo-rock"}));
  ASSERT_EQ(ask(*a, {{"op", "save_preset"}, {"name", "Mine"}})["type"], "presets");
  // The ok reply is taken off the connection here, or the next ask would read it as its own
  // answer.
  next(*a);
  EXPECT_EQ(ask(*a, {{"op", "presets"}})["shipped"], Json({"boot", "tolvo-rock"}));
}

// The probe is 96000 frames, two seconds at 48 kHz. The levels must be exactly equal, so one probe
// may leave nothing behind that changes the next.
TEST_F(Protocol, RenderProbeIsRepeatable) {
  auto a = client();
  Json p1 = ask(*a, {{"op", "render_probe"}, {"id", 1}});
  Json p2 = ask(*a, {{"op", "render_probe"}});
  EXPECT_EQ(p1["type"], "probe");
  EXPECT_EQ(p1["frames"], 96000);
  EXPECT_EQ(p1["id"], 1);
  EXPECT_GT(p1["peak"].get<double>(), 0.0);
  EXPECT_EQ(p1["rms"], p2["rms"]);
  EXPECT_EQ(p1["rms_db"], p2["rms_db"]);
}

TEST_F(Protocol, OperationsOfOtherSubsystemsJoinTheTable) {
  // The handler sets no id in its frame, yet the client gets its id 1 back, so the bridge adds it.
  // The KeyError thrown here becomes an error frame like those of the built-in operations.
  bridge().add_op("double_it", [](Bridge&, const Json& msg, const Bridge::Reply& reply) {
    if (!msg.contains("n")) throw KeyError("n");
    reply(Json{{"type", "doubled"}, {"n", msg["n"].get<int>() * 2}});
  });
  // A name already in the table is refused, and the refusal leaves the table as it was: the last
  // entry is still "double_it".
  EXPECT_THROW(bridge().add_op("ping", nullptr), ValueError);
  EXPECT_EQ(bridge().ops().back(), "double_it");
  auto a = client();
  EXPECT_EQ(dump_json(ask(*a, {{"op", "double_it"}, {"n", 21}, {"id", 1}})),
            R"({"type": "doubled", "n": 42, "id": 1})");
  EXPECT_EQ(ask(*a, {{"op", "double_it"}})["message"], "'n'");
}

TEST(OpTable, HoldsTheCoreOperationsFirstAndEveryBuiltConcern) {
  TempDir dir;
  Bridge b(test_bridge_options(dir.path()));
  const std::vector<std::string> ops = b.ops();
  const std::vector<std::string> core = {"hello",  "get_state", "set",          "set_param",
                                         "bypass", "preset",    "save_preset",  "presets",
                                         "meters", "mics",      "render_probe", "ping"};
  // The size is asserted first because begin() + core.size() would run past the end of a shorter
  // list.
  ASSERT_GE(ops.size(), core.size());
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + core.size()), core);
  // The song, key and plug-in operations are in.
  for (const char* present :
       {"vst", "vst_load", "vst_unload", "vst_param", "vst_editor", "song_load", "song_transport",
        "song_status", "song_library", "key_manual", "key_swap", "key_auto"})
    EXPECT_EQ(std::count(ops.begin(), ops.end(), present), 1) << present;
}

TEST_F(Protocol, MetersFrameOnRequest) {
  auto a = client();
  a->send_json({{"op", "meters"}, {"id", "m"}});
  for (;;) {
    Json j = a->read_json();
    // The assertion leaves the test when no frame comes; without it the loop would go on reading
    // for ever.
    ASSERT_FALSE(j.is_null());
    if (!j.contains("id")) continue;  // the pump's frames
    EXPECT_EQ(j["type"], "meters");
    EXPECT_EQ(j["id"], "m");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> head = {"type",   "mic1_peak",   "mic2_peak", "out_peak",
                                           "clip",   "limit_gr_db", "xruns",     "running",
                                           "engine", "latency_ms",  "mics_on",   "preset"};
    // Only the leading fields are fixed, in this order; others may follow them.
    ASSERT_GE(keys.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);
    break;
  }
}

}  // namespace
}  // namespace vk::test
