// The master switch and the device operations without an audio server: the
// fence under KARAOKE_OFFLINE=1, and device choice on device tables given as
// data (the audio layer's enumerator replaced), over the real WebSocket.
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "base/error.hpp"
#include "fixture.hpp"
#include "held_rack.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// The tests send JSON operations to the server over a WebSocket and compare the replies, the
// bridge's state and the settings file on disk with exact expected values. The fixture installs a
// fake device enumerator before the server comes up, and single tests swap in another table to
// imitate a changed or failing machine. Refused operations share the ending held here, which is
// appended to a description of the action and compared word for word, so a change of wording in
// the server must be made here too.
const char* kOfflineTail =
    ": KARAOKE_OFFLINE=1 is set (PROJECT-CONTEXT.md section 1 -- no audible audio 00:00-08:00)";

// A channel count of 0 makes a device unusable in that direction, which the refusal cases rely on.
// Each row has the same host API, so within these tables a saved device is told apart by its name.
DeviceRow row(int index, const std::string& name, int in, int out, double rate = 48000.0) {
  DeviceRow r;
  r.index = index;
  r.name = name;
  r.hostapi = "ALSA";
  r.max_input_channels = in;
  r.max_output_channels = out;
  r.default_samplerate = rate;
  return r;
}

// The machine before and after a device was plugged in: every number moves.
DeviceTable first_table(bool) {
  DeviceTable t;
  // One row is input only, one output only and one both, so each direction has a valid and an
  // invalid choice. Index and position agree.
  t.rows = {row(0, "USB Mic", 2, 0), row(1, "Speakers", 0, 2), row(2, "Headset", 2, 2, 44100.0)};
  t.hostapis = {"ALSA"};
  t.default_input = 0;
  t.default_output = 1;
  return t;
}
DeviceTable renumbered_table(bool) {
  DeviceTable t = first_table(true);
  t.rows.insert(t.rows.begin(), row(0, "HDMI", 0, 8));
  // The inserted row already carries index 0, so renumbering starts at 1: USB Mic goes from 0 to
  // 1, Speakers from 1 to 2 and Headset from 2 to 3.
  for (std::size_t i = 1; i < t.rows.size(); ++i) t.rows[i].index = static_cast<int>(i);
  // The defaults are indices, not references to rows, so they have to move too in order to keep
  // naming USB Mic and Speakers.
  t.default_input = 1;
  t.default_output = 2;
  return t;
}
DeviceTable broken_table(bool) { throw RuntimeError("PortAudio failed to initialise"); }

class LiveOps : public ServerFixture {
 protected:
  void SetUp() override {
    // This comes before the base set-up so that a table built during server start is already the
    // fake one. TearDown undoes the two steps in reverse order.
    set_device_enumerator(&first_table);
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    set_device_enumerator(nullptr);
  }
  fs::path settings_file() const { return dir_.path() / "user" / "settings.json"; }
  // The file is read afresh on each call, so checks see what was written to disk, not what the
  // server holds in memory.
  Json saved() const { return parse_json(read_file(settings_file())); }
};

TEST_F(LiveOps, MasterIsRefusedByTheFenceAndTheStateSaysWhy) {
  auto c = client();
  const std::string msg = std::string("refusing to open the duplex stream") + kOfflineTail;
  Json e = ask(*c, {{"op", "master"}, {"on", true}, {"id", 3}});
  // The whole object is compared, so an extra field fails the test: the refusal does not echo the
  // request's id 3.
  EXPECT_EQ(e, (Json{{"type", "error"}, {"op", "master"}, {"message", msg}, {"kind", "AudioFenceError"}}));
  // No state broadcast follows a refusal: the next frame answers the ping.
  EXPECT_EQ(ask(*c, {{"op", "ping"}}).value("type", ""), "pong");
  Json s = ask(*c, {{"op", "get_state"}});
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["engine"], "offline");
  EXPECT_TRUE(s["offline"].get<bool>());
  // The refusal outlives its reply: the state keeps it as the error kind, a colon and the message.
  EXPECT_EQ(s["error"], "AudioFenceError: " + msg);
  EXPECT_FALSE(bridge().running());
  // Off while off: a plain reply, and the state frame broadcast first.
  c->send_json({{"op", "master"}, {"on", false}, {"id", "x"}});
  EXPECT_EQ(next(*c).value("type", ""), "state");
  EXPECT_EQ(next(*c), (Json{{"type", "ok"}, {"op", "master"}, {"running", false}, {"id", "x"}}));
}

TEST_F(LiveOps, DeviceWorkIsFencedBeforeAnythingElse) {
  auto c = client();
  struct Case {
    Json request;
    std::string what;
  } cases[] = {
      {{{"op", "samplerates"}}, "query supported sample rates"},
      {{{"op", "measure_latency"}}, "measure the round-trip latency (it emits a click)"},
      // The cap on seconds is checked after the fence.
      {{{"op", "measure_latency"}, {"seconds", 3.5}}, "measure the round-trip latency (it emits a click)"},
  };
  for (const auto& k : cases) {
    Json e = ask(*c, k.request);
    EXPECT_EQ(e.value("kind", ""), "AudioFenceError") << k.request;
    EXPECT_EQ(e.value("message", ""), "refusing to " + k.what + kOfflineTail) << k.request;
  }
}

TEST_F(LiveOps, ListingShowsTheTableTheSavedChoiceAndTheSwitch) {
  auto c = client();
  Json l = ask(*c, {{"op", "devices"}, {"id", 1}});
  EXPECT_EQ(l.value("type", ""), "devices");
  ASSERT_EQ(l["devices"].size(), 3u);
  EXPECT_EQ(l["devices"][2], row(2, "Headset", 2, 2, 44100.0).to_json());
  EXPECT_EQ(l["hostapis"], Json::array({"ALSA"}));
  EXPECT_EQ(l["system_defaults"], (Json{{"input", 0}, {"output", 1}}));
  // With nothing saved, devices and rate are null and each direction has a note saying so, while
  // the block size still has a concrete value.
  EXPECT_EQ(l["saved"], (Json{{"input", nullptr},
                              {"output", nullptr},
                              {"notes", {{"input", "not saved"}, {"output", "not saved"}}},
                              {"samplerate", nullptr},
                              {"blocksize", 128}}));
  EXPECT_EQ(l["active"],
            (Json{{"input", nullptr}, {"output", nullptr}, {"engine", "offline"}, {"running", false}}));
  EXPECT_EQ(l["id"], 1);
}

// The listing and the sample-rate query take no rack lock: while another
// client's master-on holds it (opening a stream can take seconds), they answer
// at once.
TEST_F(LiveOps, ListingAndRateQueryAnswerWhileAnotherClientHoldsTheRack) {
  HeldRack held(bridge(), "hold");
  auto a = client();
  auto b = client();
  a->send_json({{"op", "hold"}, {"id", 1}});
  // Without this wait the second client's requests could be answered before the rack was held, and
  // the test would prove nothing.
  ASSERT_TRUE(held.wait_entered());
  Json l = ask(*b, {{"op", "devices"}, {"id", 2}});
  EXPECT_EQ(l.value("type", ""), "devices");
  EXPECT_EQ(l["devices"].size(), 3u);
  EXPECT_EQ(l.value("id", 0), 2);
  // Fenced here, but refused without waiting for the rack either.
  EXPECT_EQ(ask(*b, {{"op", "samplerates"}}).value("kind", ""), "AudioFenceError");
  held.release();
  EXPECT_EQ(next(*a), (Json{{"type", "ok"}, {"op", "hold"}, {"id", 1}}));
}

TEST_F(LiveOps, ATableThatCannotBeBuiltIsReportedInTheListing) {
  auto c = client();
  set_device_enumerator(&broken_table);
  Json l = ask(*c, {{"op", "devices"}});
  EXPECT_EQ(l.value("type", ""), "devices");
  // A failing enumerator does not turn the reply into an error frame. The listing keeps its shape,
  // with no rows, null defaults and the exception in its error field.
  EXPECT_EQ(l["error"], "RuntimeError: PortAudio failed to initialise");
  EXPECT_EQ(l["devices"], Json::array());
  EXPECT_EQ(l["system_defaults"], (Json{{"input", nullptr}, {"output", nullptr}}));
  EXPECT_EQ(l["saved"]["notes"], Json::object());
  EXPECT_EQ(l["saved"]["blocksize"], 128);
}

TEST_F(LiveOps, SelectionIsSavedByNameAndHostApiAndFoundAgainAfterRenumbering) {
  auto c = client();
  Json l = ask(*c, {{"op", "select_devices"}, {"input", 2}, {"output", 1}, {"samplerate", 44100}});
  EXPECT_EQ(l.value("type", ""), "devices");
  EXPECT_EQ(l["saved"]["input"], 2);
  EXPECT_EQ(l["saved"]["output"], 1);
  EXPECT_EQ(l["saved"]["samplerate"], 44100);
  Json f = saved();
  // Index, name and host API are stored for each direction, because the index alone would point to
  // another device after renumbering.
  EXPECT_EQ(f["input_device"], 2);
  EXPECT_EQ(f["input_device_name"], "Headset");
  EXPECT_EQ(f["input_device_api"], "ALSA");
  EXPECT_EQ(f["output_device"], 1);
  EXPECT_EQ(f["output_device_name"], "Speakers");
  EXPECT_EQ(f["output_device_api"], "ALSA");
  EXPECT_EQ(f["samplerate"], 44100);

  // Something is plugged in: every number shifts by one; the cached table
  // stays until the rescan.
  set_device_enumerator(&renumbered_table);
  device_table(true, false);
  l = ask(*c, {{"op", "devices"}, {"rescan", true}});
  ASSERT_EQ(l["devices"].size(), 4u);
  // Going by the old numbers, input 2 would now be Speakers and output 1 USB Mic. Matching by name
  // gives Headset at 3 and Speakers at 2.
  EXPECT_EQ(l["saved"]["input"], 3);
  EXPECT_EQ(l["saved"]["output"], 2);
  EXPECT_EQ(l["saved"]["notes"],
            (Json{{"input", "matched by name + host API"}, {"output", "matched by name + host API"}}));
}

TEST_F(LiveOps, OneDirectionClearsTheOtherAndRateZeroIsAutomatic) {
  auto c = client();
  ask(*c, {{"op", "select_devices"}, {"input", 0}, {"output", 1}, {"samplerate", 48000}});
  // The input arrives as the string "2" and is accepted as index 2. The output is absent from a
  // request that names an input, so it is cleared, not kept.
  Json l = ask(*c, {{"op", "select_devices"}, {"input", "2"}, {"samplerate", 0}, {"blocksize", 256}});
  EXPECT_EQ(l["saved"]["input"], 2);
  EXPECT_TRUE(l["saved"]["output"].is_null());
  EXPECT_TRUE(l["saved"]["samplerate"].is_null());
  EXPECT_EQ(l["saved"]["blocksize"], 256);
  Json f = saved();
  EXPECT_TRUE(f["output_device"].is_null());
  // A cleared direction has a null index but an empty string as its name.
  EXPECT_EQ(f["output_device_name"], "");
  EXPECT_TRUE(f["samplerate"].is_null());
  EXPECT_EQ(f["blocksize"], 256);
  // The new block size reaches the running bridge as well as the file.
  EXPECT_EQ(bridge().blocksize(), 256);
  // Only the block size: the saved devices stay.
  l = ask(*c, {{"op", "select_devices"}, {"blocksize", 128}});
  EXPECT_EQ(l["saved"]["input"], 2);
  EXPECT_EQ(saved()["input_device_name"], "Headset");
}

TEST_F(LiveOps, BadSelectionsAreRefusedAndChangeNothing) {
  auto c = client();
  // A valid choice is saved first, so there is real content that a refused request could damage.
  ask(*c, {{"op", "select_devices"}, {"input", 0}, {"output", 1}});
  const std::string before = read_file(settings_file());
  // The cases cover an unknown index, a device without channels in the wanted direction, and
  // values that do not convert to an integer. With input 2 and output 0 the input alone would be
  // valid, so that case also shows that half a pair is not saved.
  struct Case {
    Json request;
    std::string kind, message;
  } cases[] = {
      {{{"input", 7}},
       "RuntimeError",
       "no audio device with index 7; available: [(0, 'USB Mic'), (1, 'Speakers'), (2, 'Headset')]"},
      {{{"input", 1}, {"output", 1}},
       "RuntimeError",
       "device 1 ('Speakers') has no input channels -- it cannot be used as an input"},
      {{{"input", 2}, {"output", 0}},
       "RuntimeError",
       "device 0 ('USB Mic') has no output channels -- it cannot be used as an output"},
      {{{"input", "two"}}, "ValueError", "invalid literal for int() with base 10: 'two'"},
      {{{"output", Json::array()}},
       "TypeError",
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {{{"blocksize", "big"}}, "ValueError", "invalid literal for int() with base 10: 'big'"},
  };
  for (const auto& k : cases) {
    Json req = k.request;
    req["op"] = "select_devices";
    Json e = ask(*c, req);
    EXPECT_EQ(e.value("type", ""), "error") << req;
    EXPECT_EQ(e.value("kind", ""), k.kind) << req;
    EXPECT_EQ(e.value("message", ""), k.message) << req;
    EXPECT_EQ(read_file(settings_file()), before) << req;
    EXPECT_FALSE(bridge().running()) << req;
    EXPECT_EQ(bridge().blocksize(), 128) << req;
  }
}

TEST_F(LiveOps, ToneInjectionRendersThroughTheRackAndRefusesBadFrequencies) {
  auto c = client();
  // State and block counter are recorded before the bad requests, so a refusal that still rendered
  // or altered something would show up.
  const Json state = bridge().chain().state();
  const auto blocks = bridge().chain().blocks_processed();
  struct Case {
    Json f0;
    std::string kind;
  } bad[] = {{0, "ValueError"}, {-220.0, "ValueError"}, {"abc", "ValueError"}, {nullptr, "TypeError"}};
  for (const auto& k : bad) {
    Json e = ask(*c, {{"op", "inject_f0"}, {"f0", k.f0}});
    EXPECT_EQ(e.value("kind", ""), k.kind) << k.f0;
    EXPECT_EQ(bridge().chain().blocks_processed(), blocks) << k.f0;
  }
  // The integer 0 comes back as 0.0, so the message shows the value after conversion to floating
  // point.
  EXPECT_EQ(ask(*c, {{"op", "inject_f0"}, {"f0", 0}})["message"],
            "f0 must be a finite frequency above 0 Hz, got 0.0");
  // For a missing key the message is just the quoted key name.
  EXPECT_EQ(ask(*c, {{"op", "inject_f0"}})["message"], "'f0'");
  // The frequency is valid in these two requests, so the duration alone causes the refusal, at
  // zero as well as at a huge value.
  EXPECT_EQ(ask(*c, {{"op", "inject_f0"}, {"f0", 220}, {"seconds", 0}}).value("kind", ""), "ValueError");
  EXPECT_EQ(ask(*c, {{"op", "inject_f0"}, {"f0", 220}, {"seconds", 1e9}}).value("kind", ""), "ValueError");
  EXPECT_EQ(bridge().chain().state(), state);
  EXPECT_EQ(bridge().chain().blocks_processed(), blocks);

  Json p = ask(*c, {{"op", "inject_f0"}, {"f0", 220}, {"id", 9}});
  EXPECT_EQ(p.value("type", ""), "pitch");
  Json want = Json{{"type", "pitch"}};
  const Json readout = bridge().pitch_readout();
  // The expected reply is built from the bridge's own readout, taken after the tone was rendered,
  // plus the type and the echoed id. This holds only while nothing else moves the readout between
  // the reply and this call.
  for (const auto& [k, v] : readout.items()) want[k] = v;
  want["id"] = 9;
  EXPECT_EQ(p, want);
  // 0.45 s at 48000 Hz is 21600 samples: 168 whole blocks of 128.
  EXPECT_EQ(bridge().chain().blocks_processed(), blocks + 168);
}

}  // namespace
