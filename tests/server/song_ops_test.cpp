// The song and key operations over the real WebSocket, with no stream
// running: loading a track (its progress, its broadcasts and reply in order,
// the whole-file estimates it applies), the transport, bad files, a second
// load while one runs, the manual key, and the song readout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "fixture.hpp"
#include "held_rack.hpp"
#include "server/song_desk.hpp"
#include "song/decode.hpp"
#include "song/decode_fixture.hpp"
#include "song/key_peaks.hpp"
#include "song/songsense.hpp"
#include "song/whole.hpp"
#include "song_track.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Lists the keys in the order the object yields them. The expected lists below are not
// alphabetical, so comparing with them pins the order of the fields as well as their names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Gives each test a 16 s song at 44.1 kHz, a rate other than the chain's 48 kHz, so a load has to
// resample. The length must be a multiple of 8, since write_song_wav repeats an 8 s loop.
class SongOps : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    song_ = dir_.path() / "songs" / "a-minor.wav";
    write_song_wav(song_, 44100.0, 16.0);
  }

  // Sends "song_load" and collects what the requester receives up to its
  // reply (or error): the progress frames, then the other frames in order.
  struct Load {
    std::vector<Json> progress;
    std::vector<Json> frames;  // broadcasts, then the reply last
    // Needs at least one frame, which load() ensures by adding a placeholder when nothing arrives.
    const Json& reply() const { return frames.back(); }
  };
  // Reads frames until one carries the request's id or is an error. An error ends the wait
  // whatever its id, so a failed load doesn't run into the timeout. The 60 s limit applies to each
  // frame, not to the load as a whole.
  Load load(WsClient& c, const fs::path& path, const std::string& id = "load") {
    c.send_json({{"op", "song_load"}, {"path", path.string()}, {"id", id}});
    Load out;
    for (;;) {
      Json j = next(c, 60000);
      if (j.is_null()) {
        out.frames.push_back(Json{{"type", "nothing came"}});
        return out;
      }
      if (j.value("type", "") == "song_progress") {
        // Progress after a broadcast is reported as a failure but still collected, so the loop
        // goes on to the reply.
        EXPECT_TRUE(out.frames.empty()) << "progress after a broadcast: " << j;
        out.progress.push_back(j);
        continue;
      }
      out.frames.push_back(j);
      if (j.value("id", "") == id || j.value("type", "") == "error") return out;
    }
  }

  Json status(WsClient& c) { return ask(c, {{"op", "song_status"}}); }
  // A meter frame asked for, so it is built after everything sent before it landed.
  Json meters(WsClient& c) {
    // A new id for each request tells the answer from other meter frames, which the loop skips. A
    // null frame means the wait ran out and goes back to the caller.
    const std::string id = "m" + std::to_string(++asked_);
    c.send_json({{"op", "meters"}, {"id", id}});
    for (;;) {
      Json j = c.read_until("meters", 10000);
      if (j.is_null() || j.value("id", "") == id) return j;
    }
  }
  int asked_ = 0;

  fs::path song_;
};

// The second client joins before the load, so the broadcasts reach it too; they stay unread until
// the end of the test.
TEST_F(SongOps, ALoadReportsProgressThenTheStateThenTheSongThenItsReply) {
  auto c = client();
  auto other = client();
  const Load l = load(*c, song_);
  ASSERT_EQ(l.frames.size(), 3u) << l.reply();
  EXPECT_EQ(l.frames[0].value("type", ""), "state");
  EXPECT_EQ(l.frames[1].value("type", ""), "song");
  const Json& ok = l.reply();
  EXPECT_EQ(keys_of(ok), (std::vector<std::string>{"type", "op", "path", "backend", "samplerate", "frames",
                                                   "seconds", "key", "tempo", "applied", "id"}));
  EXPECT_EQ(ok["type"], "ok");
  EXPECT_EQ(ok["op"], "song_load");
  EXPECT_EQ(ok["path"], song_.string());
  EXPECT_EQ(ok["backend"], "libsndfile");
  // 16 s at 44.1 kHz comes back at the chain's 48 kHz.
  const std::size_t frames = 16 * 44100;
  EXPECT_EQ(ok["samplerate"], 48000.0);
  // 705600 frames become 705600 * 48000 / 44100 = 768000, or 16 s. Multiplying first keeps the
  // integer division exact; dividing 48000 by 44100 first would give 1.
  EXPECT_EQ(ok["frames"], frames * 48000 / 44100);
  EXPECT_DOUBLE_EQ(ok["seconds"].get<double>(), static_cast<double>(frames * 48000 / 44100) / 48000.0);

  // The progress: decoding (with its fraction as libsndfile reads), then analysing.
  ASSERT_GE(l.progress.size(), 2u);
  EXPECT_EQ(l.progress.front(), (Json{{"type", "song_progress"}, {"stage", "decoding"}}));
  EXPECT_EQ(l.progress.back(), (Json{{"type", "song_progress"}, {"stage", "analysing"}}));
  double fraction = 0.0;
  // Skips the first frame, which has no fraction, and the last, which is the analysing stage. The
  // fractions between must rise strictly from above 0; a missing one reads as 0.0 and fails.
  for (std::size_t i = 1; i + 1 < l.progress.size(); ++i) {
    EXPECT_EQ(l.progress[i].value("stage", ""), "decoding");
    EXPECT_GT(l.progress[i].value("fraction", 0.0), fraction);
    fraction = l.progress[i].value("fraction", 0.0);
  }
  EXPECT_LE(fraction, 1.0);

  // The whole file's estimates, at the chain's rate with its profile.
  const DecodedAudio decoded = load_audio(song_.string(), 48000.0);
  const SongEstimate e = analyse_whole(decoded.samples, 48000.0, nullptr, nullptr, "BB");
  EXPECT_EQ(ok["key"]["tonic"], e.key.tonic);
  EXPECT_EQ(ok["key"]["mode"], e.key.mode);
  // The reply rounds confidences to four decimals and the tempo to two: 0.123456 becomes
  // nearbyint(1234.56) / 1e4 = 0.1235.
  EXPECT_EQ(ok["key"]["confidence"], std::nearbyint(e.key.confidence * 1e4) / 1e4);
  EXPECT_EQ(keys_of(ok["key"]), (std::vector<std::string>{"tonic", "mode", "confidence"}));
  ASSERT_TRUE(e.tempo.has_value());
  EXPECT_EQ(ok["tempo"], (Json{{"bpm", std::nearbyint(e.tempo->bpm * 100) / 100},
                               {"confidence", std::nearbyint(e.tempo->confidence * 1e4) / 1e4}}));
  // A confident key lands: the applied key is the estimate's.
  ASSERT_GE(e.key.confidence, 0.05);
  // The estimate names the mode minor, while the autotune's scale for it is natural_minor.
  const std::string scale = e.key.mode == "minor" ? "natural_minor" : "major";
  EXPECT_EQ(ok["applied"], Json::array({e.key.tonic, scale}));
  EXPECT_EQ(bridge().chain().get("autotune", "key"), e.key.tonic);
  if (e.tempo->confidence >= 0.5) {
    EXPECT_EQ(bridge().chain().get("echo", "bpm"), e.tempo->bpm);
  }

  // The song frame: the track installed, stopped at 0 with the source on.
  const Json& song = l.frames[1];
  EXPECT_EQ(keys_of(song), (std::vector<std::string>{"type", "feed", "transport", "readout"}));
  EXPECT_EQ(song["transport"]["loaded"], true);
  EXPECT_EQ(song["transport"]["path"], song_.string());
  EXPECT_EQ(song["transport"]["playing"], false);
  EXPECT_EQ(song["transport"]["position_s"], 0.0);
  EXPECT_EQ(song["transport"]["enabled"], true);
  EXPECT_EQ(song["readout"]["key"], e.key.tonic);
  // The readout carries the full confidence, unlike the reply above, which rounds it.
  EXPECT_EQ(song["readout"]["key_conf"], e.key.confidence);
  EXPECT_EQ(song["feed"]["running"], false);  // the master switch is off

  // Everyone else hears the broadcasts, never the progress or the reply.
  EXPECT_EQ(next(*other).value("type", ""), "state");
  EXPECT_EQ(next(*other).value("type", ""), "song");
  EXPECT_TRUE(next(*other, 300).is_null());
}

TEST_F(SongOps, WithAutomaticKeyOffALoadLeavesThePinnedKey) {
  auto c = client();
  Json pinned = ask(*c, {{"op", "key_manual"}, {"key", "D"}, {"mode", "dorian"}});
  EXPECT_EQ(pinned.value("type", ""), "state");
  EXPECT_EQ(pinned["adaptive"], false);
  EXPECT_EQ(next(*c), (Json{{"type", "ok"}, {"op", "key_manual"}, {"key", "D"}, {"scale", "dorian"}}));
  // With automatic key off the load keeps the echo's tempo too, so its value is noted before the
  // load.
  const double bpm = bridge().chain().get("echo", "bpm").get<double>();
  const Load l = load(*c, song_);
  // The applied pair is the rack's key after the load, here the pinned one, not the estimate in
  // the reply's key field.
  EXPECT_EQ(l.reply()["applied"], Json::array({"D", "dorian"})) << l.reply();
  EXPECT_EQ(bridge().chain().get("echo", "bpm"), bpm);
  EXPECT_EQ(l.frames[1]["readout"]["key_source"], "manual");
}

TEST_F(SongOps, TheManualKeySequencePinsSwapsAndGivesBackTheKey) {
  auto c = client();
  // The steps share one connection and build on each other: key_swap turns the E major of the row
  // before it into E natural_minor.
  struct Step {
    Json request;
    Json reply;
    bool adaptive;
  };
  // A missing mode means major, and minor is stored as natural_minor. key_auto without a value
  // switches on; 0 reads as false and the text yes as true.
  const Step steps[] = {
      {{{"op", "key_manual"}, {"key", "E"}},
       {{"type", "ok"}, {"op", "key_manual"}, {"key", "E"}, {"scale", "major"}},
       false},
      {{{"op", "key_swap"}},
       {{"type", "ok"}, {"op", "key_swap"}, {"key", "E"}, {"scale", "natural_minor"}},
       false},
      {{{"op", "key_auto"}}, {{"type", "ok"}, {"op", "key_auto"}, {"on", true}}, true},
      {{{"op", "key_manual"}, {"key", "A"}, {"mode", "minor"}},
       {{"type", "ok"}, {"op", "key_manual"}, {"key", "A"}, {"scale", "natural_minor"}},
       false},
      {{{"op", "key_auto"}, {"on", 0}}, {{"type", "ok"}, {"op", "key_auto"}, {"on", false}}, false},
      {{{"op", "key_auto"}, {"on", "yes"}}, {{"type", "ok"}, {"op", "key_auto"}, {"on", true}}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(dump_json(s.request));
    // The state broadcast comes first and the reply second; both have to be read before the next
    // step, or its frames would be mistaken.
    const Json state = ask(*c, s.request);
    EXPECT_EQ(state.value("type", ""), "state");
    EXPECT_EQ(state["adaptive"], s.adaptive);
    EXPECT_EQ(next(*c), s.reply);
    const Json m = meters(*c);
    EXPECT_EQ(m["adaptive"], s.adaptive);
    EXPECT_EQ(m["key_source"], s.adaptive ? "auto" : "manual");
  }
  // Still the last pinned key: the two key_auto steps after it change the automatic mode and leave
  // the key alone.
  EXPECT_EQ(bridge().chain().get("autotune", "key"), "A");
  EXPECT_EQ(bridge().chain().get("autotune", "scale"), "natural_minor");
  // A key or scale the autotune refuses is the parameter layer's refusal.
  for (const Json& bad : {Json{{"op", "key_manual"}, {"key", "H"}},
                          Json{{"op", "key_manual"}, {"key", "C"}, {"mode", "lydian-ish"}}}) {
    const Json err = ask(*c, bad);
    EXPECT_EQ(err.value("type", ""), "error") << err;
    EXPECT_EQ(err.value("kind", ""), "ValueError") << err;
  }
  // A missing key is a KeyError, while a key that is present but refused is a ValueError.
  EXPECT_EQ(ask(*c, {{"op", "key_manual"}}).value("kind", ""), "KeyError");
}

TEST_F(SongOps, TransportActionsEachBroadcastTheSongFrameThenReply) {
  auto c = client();
  // "play" with no track: the source is switched on, nothing plays.
  EXPECT_EQ(ask(*c, {{"op", "song_transport"}, {"action", "play"}}).value("type", ""), "song");
  Json ok = next(*c);
  EXPECT_EQ(keys_of(ok), (std::vector<std::string>{"type", "op", "loaded", "path", "backend", "playing",
                                                   "loop", "position_s", "duration_s", "enabled"}));
  EXPECT_EQ(ok["playing"], false);
  EXPECT_EQ(ok["enabled"], true);
  EXPECT_EQ(ok["loaded"], false);

  ASSERT_EQ(load(*c, song_).reply().value("type", ""), "ok");
  struct Step {
    Json request;
    const char* field;
    Json expected;
  };
  // Seeking without a value, or with null, goes to 0, and numeric text is parsed. Targets are
  // clamped to the track: 1e9 lands on 768000 / 48000 = 16 s and -4 on 0. A loop without a value
  // turns looping off. Unload comes last because the rows before it need the track.
  const Step steps[] = {
      {{{"action", "seek"}, {"value", 3.0}}, "position_s", 3.0},
      {{{"action", "seek"}}, "position_s", 0.0},
      {{{"action", "seek"}, {"value", "7.5"}}, "position_s", 7.5},
      {{{"action", "seek"}, {"value", nullptr}}, "position_s", 0.0},
      {{{"action", "seek"}, {"value", 1e9}}, "position_s", static_cast<double>(16 * 48000) / 48000.0},
      {{{"action", "seek"}, {"value", -4}}, "position_s", 0.0},
      {{{"action", "loop"}, {"value", true}}, "loop", true},
      {{{"action", "loop"}}, "loop", false},
      {{{"action", "play"}}, "playing", true},
      {{{"action", "pause"}}, "playing", false},
      {{{"action", "unload"}}, "loaded", false},
  };
  for (const Step& s : steps) {
    Json msg = s.request;
    msg["op"] = "song_transport";
    SCOPED_TRACE(dump_json(msg));
    const Json song = ask(*c, msg);
    EXPECT_EQ(song.value("type", ""), "song");
    const Json reply = next(*c);
    EXPECT_EQ(reply.value("type", ""), "ok");
    EXPECT_EQ(reply[s.field], s.expected);
    EXPECT_EQ(song["transport"][s.field], s.expected);
  }

  // An action outside the table is a lookup failure and changes nothing.
  ASSERT_EQ(load(*c, song_).reply().value("type", ""), "ok");
  // Taken after a fresh load, since the table above ended with unload; an empty transport would
  // show less if a refused action changed it.
  const Json before = status(*c)["transport"];
  // Names match by exact case, so PLAY is refused, and so is a number.
  for (const Json& action : {Json("rewind"), Json(3), Json("PLAY")}) {
    const Json err = ask(*c, {{"op", "song_transport"}, {"action", action}});
    EXPECT_EQ(err.value("kind", ""), "KeyError") << err;
    // The message is a quoted key: double quotes when the text itself holds single quotes,
    // otherwise single quotes.
    EXPECT_EQ(err.value("message", ""),
              action.is_string() ? "\"unknown transport action '" + action.get<std::string>() + "'\""
                                 : "'unknown transport action 3'");
  }
  EXPECT_EQ(ask(*c, {{"op", "song_transport"}, {"action", "seek"}, {"value", "soon"}}).value("kind", ""),
            "ValueError");
  EXPECT_EQ(ask(*c, {{"op", "song_transport"}}).value("message", ""), "'action'");
  // Compared as a whole after all the refusals, the bad seek value and the missing action
  // included.
  EXPECT_EQ(status(*c)["transport"], before);
}

TEST_F(SongOps, BadFilesAreDecodeErrorsAndThePreviousTrackPlaysOn) {
  auto c = client();
  ASSERT_EQ(load(*c, song_).reply().value("type", ""), "ok");
  ask(*c, {{"op", "song_transport"}, {"action", "play"}});
  // The song broadcast was read by ask(), so this is the reply; the track must be playing before
  // the bad loads begin.
  ASSERT_EQ(next(*c).value("playing", false), true);

  const fs::path bad = dir_.path() / "bad";
  const std::string pcm = pcm_bytes({1, 2, 3, 4}, 2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string part;  // of the message after "could not decode NAME. Tried:"
  };
  // Each file breaks at a different point. The cut at 20 bytes keeps the 12-byte RIFF header and
  // the 8-byte fmt chunk header but none of the chunk's body.
  const Case files[] = {
      {"empty.wav", "", "wave: DecodeError: file is too short for a WAV header"},
      {"truncated.wav", wav_bytes(1, 16, 8000, pcm).substr(0, 20),
       "wave: DecodeError: WAV fmt chunk is truncated"},
      {"notes.mp3", "this is not audio at all", "wave: DecodeError: file does not start with RIFF id"},
      {"zero-channels.wav", wav_bytes(0, 16, 8000, pcm), "wave: DecodeError: WAV header has 0 channels"},
      {"zero-rate.wav", wav_bytes(1, 16, 0, pcm), "wave: DecodeError: WAV header has a sample rate of 0"},
  };
  for (const Case& f : files) {
    write_file(bad / f.name, f.bytes);
    SCOPED_TRACE(f.name);
    const Load l = load(*c, bad / f.name);
    const Json& err = l.reply();
    EXPECT_EQ(err.value("type", ""), "error");
    EXPECT_EQ(err.value("kind", ""), "DecodeError");
    const std::string m = err.value("message", "");
    // rfind with position 0 matches at the start alone, so this checks that the message begins
    // with the file's name and that libsndfile is listed first.
    EXPECT_EQ(m.rfind("could not decode " + f.name + ". Tried:\n  - libsndfile: DecodeError: ", 0), 0u) << m;
    EXPECT_NE(m.find("\n  - ffmpeg: "), std::string::npos) << m;
    EXPECT_NE(m.find(f.part), std::string::npos) << m;
    EXPECT_EQ(l.frames.size(), 1u);  // no broadcast went out
  }
  fs::create_directories(bad / "folder.wav");
  // An absent file, a folder and an empty path share one message; the empty one leaves it ending
  // after the colon and space.
  for (const fs::path& missing : {bad / "absent.wav", bad / "folder.wav", fs::path()}) {
    const Json err = load(*c, missing).reply();
    EXPECT_EQ(err.value("kind", ""), "DecodeError");
    EXPECT_EQ(err.value("message", ""), "no such file: " + missing.string());
  }
  if (::geteuid() != 0) {  // root reads it anyway
    write_file(bad / "locked.wav", wav_bytes(1, 16, 8000, pcm));
    fs::permissions(bad / "locked.wav", fs::perms::none);
    EXPECT_EQ(load(*c, bad / "locked.wav").reply().value("kind", ""), "DecodeError");
  }

  // The track that was playing still is, and the server answers everyone.
  const Json t = status(*c)["transport"];
  EXPECT_EQ(t["path"], song_.string());
  EXPECT_EQ(t["loaded"], true);
  EXPECT_EQ(t["playing"], true);
  EXPECT_EQ(ask(*c, {{"op", "ping"}}).value("type", ""), "pong");
  auto late = client();
  EXPECT_EQ(ask(*late, {{"op", "ping"}}).value("type", ""), "pong");
}

// The first load waits for the rack while it is held; a second one meanwhile
// is refused at once, not queued, and the first then completes.
TEST_F(SongOps, ASecondLoadWhileOneRunsIsRefused) {
  HeldRack held(bridge(), "hold_rack");
  auto holder = client();
  auto first = client();
  auto second = client();
  holder->send_json({{"op", "hold_rack"}});
  // Waiting here makes sure the rack is held before the load starts; otherwise the load could
  // finish before the second one is sent.
  ASSERT_TRUE(held.wait_entered());
  first->send_json({{"op", "song_load"}, {"path", song_.string()}, {"id", 1}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s, since sending the request doesn't mean the server has begun
  // it. The check after the loop tells success from a timeout.
  while (!bridge().songs().loading() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(bridge().songs().loading());
  const Json refused = ask(*second, {{"op", "song_load"}, {"path", song_.string()}, {"id", 2}});
  EXPECT_EQ(refused.value("kind", ""), "RuntimeError") << refused;
  EXPECT_EQ(refused.value("message", ""),
            "a song is already loading; wait until it has finished, then load '" + song_.string() + "'");
  // Released after the refusal has arrived, which proves the second load didn't wait for the
  // first.
  held.release();
  for (;;) {
    const Json j = next(*first, 60000);
    ASSERT_FALSE(j.is_null());
    // The first client also gets progress and broadcasts, which have no id; the frame with one is
    // the reply, whether ok or error.
    if (j.contains("id")) {
      EXPECT_EQ(j.value("type", ""), "ok") << j;
      break;
    }
  }
  // The refusal must leave no trace: the loading mark is gone and a new load goes through.
  EXPECT_FALSE(bridge().songs().loading());
  EXPECT_EQ(load(*first, song_).reply().value("type", ""), "ok");
}

// The machine setting "song_key_method" chooses the whole file's key and the
// key of the rolling analyser each load builds; anything but "peaks" is the
// default.
TEST_F(SongOps, EachLoadBuildsItsAnalyserWithTheMachinesKeyMethod) {
  auto c = client();
  const DecodedAudio decoded = load_audio(song_.string(), 48000.0);
  struct Case {
    Json setting;  // null: left unset
    WholeKeyMethod method;
  };
  // Unset comes first because a setting, once committed, stays for the later rows. The row with
  // Peaks shows that the value is compared by exact case.
  for (const Case& k : {Case{nullptr, WholeKeyMethod::blend}, Case{"peaks", WholeKeyMethod::peaks},
                        Case{"blend", WholeKeyMethod::blend}, Case{"Peaks", WholeKeyMethod::blend}}) {
    SCOPED_TRACE(k.setting.dump());
    if (!k.setting.is_null())
      bridge().commit([&](const RackLock& lock, Publication&) {
        bridge().set_setting(lock, std::string(SONG_KEY_METHOD), k.setting);
      });
    // Holding the old analyser keeps it alive, so a new one can't be given the same address and
    // the inequality below is reliable.
    const std::shared_ptr<SongSense> before = bridge().songs().feed().analyser();
    const Load l = load(*c, song_);
    ASSERT_EQ(l.reply().value("type", ""), "ok") << l.reply();
    const std::shared_ptr<SongSense> analyser = bridge().songs().feed().analyser();
    ASSERT_NE(analyser, nullptr);
    EXPECT_NE(analyser, before);
    EXPECT_EQ(analyser->key_method(), k.method);
    const KeyEstimate whole = detect_whole_key(decoded.samples, 48000.0, "BB", k.method);
    EXPECT_EQ(l.reply()["key"]["tonic"], whole.tonic);
    EXPECT_EQ(l.reply()["key"]["confidence"], std::nearbyint(whole.confidence * 1e4) / 1e4);
  }
}

TEST_F(SongOps, TheSongReadoutJoinsTheMeterFrameBeforeTheCompressor) {
  auto c = client();
  Json m = meters(*c);
  const std::vector<std::string> k = keys_of(m);
  auto at = [&](const std::string& name) { return std::find(k.begin(), k.end(), name) - k.begin(); };
  const std::vector<std::string> song = {"key",      "scale",    "bpm",       "adaptive",
                                         "key_conf", "bpm_conf", "key_source"};
  // Without this check an absent autotune_latency_ms would give the frame's length, and the
  // positions below would mean nothing.
  ASSERT_LT(at("autotune_latency_ms"), static_cast<long>(k.size()));
  for (std::size_t i = 0; i < song.size(); ++i)
    EXPECT_EQ(at(song[i]), at("autotune_latency_ms") + 1 + i) << song[i];
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[k.size() - 2], "comp_gr_db");  // then the request's id
  EXPECT_EQ(k.back(), "id");
  EXPECT_EQ(m["key"], "C");
  EXPECT_EQ(m["scale"], "major");
  EXPECT_TRUE(m["bpm"].is_number_float());
  EXPECT_EQ(m["adaptive"], true);
  EXPECT_EQ(m["key_conf"], 0.0);
  EXPECT_EQ(m["bpm_conf"], 0.0);
  EXPECT_EQ(m["key_source"], "auto");

  // A refused low-confidence key: the badge keeps the rack's key and shows
  // the refused estimate's confidence.
  KeyEstimate weak;
  weak.tonic = "F#";
  weak.mode = "minor";
  weak.confidence = 0.02;
  EXPECT_FALSE(bridge().songs().adaptive().observe_key(weak, 12.0));
  TempoEstimate slow;
  // Refused in spite of its 0.9 confidence. The confidence is still shown afterwards, as with the
  // weak key.
  slow.bpm = 250.0;
  slow.confidence = 0.9;
  EXPECT_FALSE(bridge().songs().adaptive().observe_tempo(slow, 12.0));
  m = meters(*c);
  EXPECT_EQ(m["key"], "C");
  EXPECT_EQ(m["scale"], "major");
  EXPECT_EQ(m["key_conf"], 0.02);
  EXPECT_EQ(m["bpm_conf"], 0.9);

  const Json s = status(*c);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"type", "feed", "transport", "readout"}));
  EXPECT_EQ(s["type"], "song_status");
  EXPECT_EQ(keys_of(s["feed"]), (std::vector<std::string>{"kind", "running", "queued", "pushed_blocks",
                                                          "analysed_hops", "dropped", "error"}));
  EXPECT_EQ(s["feed"]["kind"], "source");
  EXPECT_EQ(s["feed"]["pushed_blocks"], 0);
  EXPECT_EQ(s["readout"]["key_conf"], 0.02);
  EXPECT_EQ(keys_of(s["readout"]), song);
}

}  // namespace
