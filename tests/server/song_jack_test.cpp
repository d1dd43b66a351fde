// Backing tracks on a real audio server, over the real WebSocket: a song
// written by the test-song generator in a known key and tempo, rendered by
// fluidsynth and encoded to compressed formats, is loaded, played on a JACK
// server (dummy driver) with the master switch on, and heard on a JACK
// client; the rolling analyser's song frames arrive, the autotune's key and
// the echo's tempo follow the song, and the live callback stays clean.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "audio/devices.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/stream.hpp"
#include "audio/thread_probe.hpp"
#include "engine/chain.hpp"
#include "jack_capture.hpp"
#include "jack_fixture.hpp"
#include "server/song_desk.hpp"
#include "smf.hpp"
#include "song.hpp"
#include "song/decode.hpp"
#include "song/decode_backends.hpp"
#include "song/key_peaks.hpp"
#include "song/songsense.hpp"

using namespace vk;
using namespace vk::test;

namespace {

constexpr const char* SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr double SONG_BPM = 120.0;

// The song in E major at 120 BPM, as WAV (fluidsynth), FLAC and OGG Vorbis
// (libsndfile), and MP3 and M4A (ffmpeg), made once for the whole suite.
// They are removed when the test program ends, after every suite that uses
// them.
struct SongFiles {
  fs::path dir;
  std::string why_not;  // why the files could not be made
  fs::path of(const std::string& suffix) const { return dir / ("song." + suffix); }
  SongFiles() = default;
  SongFiles(SongFiles&& other) noexcept : dir(std::move(other.dir)), why_not(std::move(other.why_not)) {
    other.dir.clear();
  }
  ~SongFiles() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const SongFiles& song_files() {
  static const SongFiles files = [] {
    SongFiles f;
    f.dir = fs::temp_directory_path() / ("vk-song-jack-" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    if (std::system("command -v fluidsynth >/dev/null 2>&1") != 0 || !fs::exists(SOUNDFONT)) {
      f.why_not = "fluidsynth and its General MIDI soundfont are needed";
      return f;
    }
    songgen::SongPlan plan;
    plan.seed = 4242;
    plan.tonic = 4;  // E
    plan.minor = false;
    plan.bpm = SONG_BPM;
    plan.target_seconds = 40;
    plan.lead_from_start = true;
    songgen::write_smf(f.dir / "song.mid", songgen::compose(plan), songgen::DIVISION);
    const std::string render = "fluidsynth -ni -q -F '" + f.of("wav").string() +
                               "' -T wav -r 48000 -g 0.6 '" + SOUNDFONT + "' '" +
                               (f.dir / "song.mid").string() + "' >/dev/null 2>&1";
    if (std::system(render.c_str()) != 0) {
      f.why_not = "fluidsynth did not render the song";
      return f;
    }
    // FLAC and OGG Vorbis through libsndfile, from the rendered frames.
    const DecodedFrames wav = load_audio_stereo(f.of("wav").string());
    for (const auto& [suffix, format] : {std::pair{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                         std::pair{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS}}) {
      SF_INFO info{};
      info.samplerate = 48000;
      info.channels = wav.channels;
      info.format = format;
      if (SNDFILE* out = sf_open(f.of(suffix).string().c_str(), SFM_WRITE, &info)) {
        // In pieces: libvorbis's encoder crashes on one 40 s write.
        for (std::size_t at = 0; at < wav.frames(); at += 4096) {
          const std::size_t n = std::min<std::size_t>(4096, wav.frames() - at);
          sf_writef_float(out, wav.samples.data() + at * static_cast<std::size_t>(wav.channels),
                          static_cast<sf_count_t>(n));
        }
        sf_close(out);
      }
    }
    if (const auto ffmpeg = find_executable("ffmpeg")) {
      for (const char* suffix : {"mp3", "m4a"})
        decode::run_child(*ffmpeg,
                          {"-nostdin", "-y", "-v", "error", "-i", f.of("wav").string(), "-b:a", "192k",
                           f.of(suffix).string()},
                          120.0, 1 << 20);
    }
    return f;
  }();
  return files;
}

class SongJack : public JackServerFixture {
 protected:
  void SetUp() override {
    if (!song_files().why_not.empty()) GTEST_SKIP() << song_files().why_not;
    JackServerFixture::SetUp();
    if (HasFatalFailure()) return;
    // Every unit bypassed, so the output is the track itself; the whole-file
    // key read from spectral peaks.
    for (const std::string& unit : RACK_ORDER)
      if (unit != "autotune") bridge().apply(unit, "bypass", true);
    bridge().commit([&](const RackLock& lock, Publication&) {
      bridge().set_setting(lock, std::string(SONG_KEY_METHOD), "peaks");
    });
  }

  // The reply to a request, broadcasts before it skipped (song frames kept in `songs`).
  Json request(WsClient& c, Json msg, double seconds = 60.0) {
    const std::string id = "r" + std::to_string(++asked_);
    msg["id"] = id;
    c.send_json(msg);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      Json j = c.read_json(1000);
      if (!j.is_object()) continue;
      if (j.value("type", "") == "song") songs.push_back(j);
      if (j.value("id", "") == id || (j.value("type", "") == "error" && !j.contains("id"))) return j;
    }
    return nullptr;
  }
  void collect_songs(WsClient& c, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      Json j = c.read_json(100);
      if (j.is_object() && j.value("type", "") == "song") songs.push_back(j);
    }
  }

  // What a JACK client heard on out_0 while the track played from its start,
  // against the track as this machine decodes it, over the first two seconds
  // of music, block by block: a loaded machine may make the capture client
  // miss a cycle (its blocks then sit further along the track) or hear a cycle
  // the stream skipped, so each block is matched within 64 blocks of where
  // the last one was. `matched` is the share of blocks found; the correlation
  // and the level ratio are taken over those.
  struct Heard {
    double matched = 0.0, correlation = 0.0, level_ratio = 0.0;
    std::size_t captured = 0;
  };
  Heard hear(WsClient& c, const fs::path& file) {
    const DecodedAudio track = load_audio(file.string(), 48000.0);
    CaptureClient capture(6.0);
    EXPECT_TRUE(control_->connect(control_->find_port("^PortAudio[^:]*:out_0$"), capture.port_name()));
    sleep_s(0.2);
    capture.arm();
    EXPECT_EQ(request(c, {{"op", "song_transport"}, {"action", "play"}}).value("playing", false), true);
    EXPECT_TRUE(control_->wait_frames(control_->frames(), 48000 * 4));
    const std::vector<float> got = capture.samples();
    const std::vector<float>& x = track.samples;
    Heard h;
    h.captured = got.size();
    // The first sounding sample of each marks the track's start.
    auto first = [](const std::vector<float>& v) {
      std::size_t i = 0;
      while (i < v.size() && std::abs(v[i]) < 1e-4f) ++i;
      return i;
    };
    constexpr std::ptrdiff_t B = 128;
    const auto g0 = static_cast<std::ptrdiff_t>(first(got)), t0 = static_cast<std::ptrdiff_t>(first(x));
    std::ptrdiff_t lag = g0 - t0;
    double ab = 0, aa = 0, bb = 0;
    long blocks = 0, found = 0;
    auto block_corr = [&](std::ptrdiff_t gi, std::ptrdiff_t ti, double& sab, double& saa, double& sbb) {
      sab = saa = sbb = 0;
      for (std::ptrdiff_t k = 0; k < B; ++k) {
        const double u = got[gi + k], v = x[ti + k];
        sab += u * v, saa += u * u, sbb += v * v;
      }
      if (saa < 1e-12 && sbb < 1e-12) return 1.0;
      return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
    };
    for (std::ptrdiff_t j = g0; j + B <= static_cast<std::ptrdiff_t>(got.size()) && j < g0 + 2 * 48000;
         j += B) {
      ++blocks;
      for (std::ptrdiff_t d = 0; d <= 128; ++d) {
        const std::ptrdiff_t try_lag = lag + (d % 2 ? -1 : 1) * ((d + 1) / 2) * B;
        const std::ptrdiff_t ti = j - try_lag;
        if (ti < 0 || ti + B > static_cast<std::ptrdiff_t>(x.size())) continue;
        double sab, saa, sbb;
        if (block_corr(j, ti, sab, saa, sbb) > 0.99) {
          ++found, lag = try_lag;
          ab += sab, aa += saa, bb += sbb;
          break;
        }
      }
    }
    h.matched = blocks ? static_cast<double>(found) / static_cast<double>(blocks) : 0.0;
    h.correlation = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    h.level_ratio = bb > 0 ? std::sqrt(aa / bb) : 0.0;
    return h;
  }
  static void expect_heard(const Heard& h) {
    EXPECT_GE(h.matched, 0.9) << h.captured << " samples captured";
    EXPECT_GT(h.correlation, 0.99);
    EXPECT_NEAR(h.level_ratio, 1.0, 0.02);
  }

  std::vector<Json> songs;
  int asked_ = 0;
};

TEST_F(SongJack, AFluidsynthSongPlaysOnJackAndTheRackFollowsItsKeyAndTempo) {
  exercise_probe();
  ASSERT_EQ(thread_probe().allocations, 1);
  ASSERT_EQ(thread_probe().mutex_locks, 1);
  auto c = client();
  const Json loaded = request(*c, {{"op", "song_load"}, {"path", song_files().of("wav").string()}});
  ASSERT_EQ(loaded.value("type", ""), "ok") << loaded;
  EXPECT_EQ(loaded["backend"], "libsndfile");
  EXPECT_EQ(loaded["key"]["tonic"], "E") << loaded;
  EXPECT_EQ(loaded["key"]["mode"], "major") << loaded;
  EXPECT_EQ(loaded["applied"], Json::array({"E", "major"}));
  ASSERT_TRUE(loaded["tempo"].is_object()) << loaded;
  EXPECT_NEAR(loaded["tempo"]["bpm"].get<double>(), SONG_BPM, 2.0) << loaded;

  const Json on = request(*c, {{"op", "master"}, {"on", true}});
  ASSERT_TRUE(on.value("running", false)) << on;
  EXPECT_TRUE(bridge().songs().feed().running());
  // The track survives the master switch (the stream's rate is the chain's).
  ASSERT_EQ(request(*c, {{"op", "song_status"}})["transport"]["loaded"], true);

  thread_probe().clear();
  DuplexStream::set_thread_probe(&probe_enter, &probe_leave);
  expect_heard(hear(*c, song_files().of("wav")));

  // A minute of the server's clock with the 40 s track looping: the first key
  // hop comes after a full 8 s window (about 9 s of audio), the first tempo at
  // about 11 s, and the feed keeps up with every block all the way.
  ASSERT_EQ(request(*c, {{"op", "song_transport"}, {"action", "loop"}, {"value", true}})["loop"], true);
  const jack_nframes_t mark = control_->frames();
  while (control_->frames_since(mark) < 48000u * 60u) collect_songs(*c, 0.5);
  const Json status = request(*c, {{"op", "song_status"}});
  DuplexStream::set_thread_probe(nullptr, nullptr);
  EXPECT_GT(thread_probe().entered, 1000);
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);

  const Json& feed = status["feed"];
  EXPECT_TRUE(feed["running"].get<bool>());
  EXPECT_GT(feed["pushed_blocks"].get<long>(), 60 * 48000 / 128 / 2) << feed;
  EXPECT_GE(feed["analysed_hops"].get<long>(), 3) << feed;
  EXPECT_EQ(feed["dropped"], 0) << feed;
  EXPECT_EQ(feed["error"], "") << feed;
  // Song frames as the analyser hopped: each carries the rack's readout.
  std::size_t hopped = 0;
  for (const Json& s : songs)
    if (s["feed"]["analysed_hops"].get<long>() > 0) ++hopped;
  EXPECT_GE(hopped, 3u) << songs.size() << " song frames";
  // The rack follows the rolling analyser through the adaptive layer: the
  // echo keeps the song's tempo, the badge shows the last estimate's
  // confidence, and live retargets keep their 4 s hysteresis. With
  // "song_key_method" "peaks" the rolling key is the peak-picked mean of
  // everything heard since the load, which holds E major (the 8 s
  // nearest-bin window of the default method reads this song's mediant, F#).
  const Json& readout = status["readout"];
  EXPECT_NEAR(readout["bpm"].get<double>(), SONG_BPM, 2.0) << readout;
  EXPECT_EQ(readout["key_source"], "auto");
  const AdaptiveLayer& layer = bridge().songs().adaptive();
  ASSERT_TRUE(layer.last_key().has_value());
  EXPECT_EQ(readout["key_conf"], layer.last_key()->confidence);
  ASSERT_TRUE(layer.last_tempo().has_value());
  EXPECT_EQ(readout["bpm_conf"], layer.last_tempo()->confidence);
  EXPECT_LE(layer.max_retargets_in_window(RETARGET_MIN_S, "key"), 1);
  EXPECT_EQ(layer.key_retargets().front(), 0.0);  // the whole file's key, at load
  const auto [key, scale] = layer.current_key();
  EXPECT_EQ(readout["key"], key);
  EXPECT_EQ(readout["scale"], scale);
  EXPECT_EQ(bridge().chain().get("echo", "bpm"), readout["bpm"]);
  const Json m = request(*c, {{"op", "meters"}});
  for (const char* k : {"key", "scale", "bpm", "adaptive", "key_source"}) EXPECT_EQ(m[k], readout[k]) << k;
  // The song's key held after every hop, from the first at about 9 s.
  EXPECT_EQ(key, "E");
  EXPECT_EQ(scale, "major");
  for (const Json& s : songs)
    if (s["feed"]["analysed_hops"].get<long>() > 0) {
      EXPECT_EQ(s["readout"]["key"], "E") << s;
      EXPECT_EQ(s["readout"]["scale"], "major") << s;
    }

  // Master off stops the feed before the stream; its counters stay.
  ASSERT_FALSE(request(*c, {{"op", "master"}, {"on", false}}).value("running", true));
  EXPECT_FALSE(bridge().songs().feed().running());
  EXPECT_EQ(bridge().songs().feed().dropped(), 0u);
  // With the worker stopped the analyser can be read: it read E major itself,
  // from the peak frames of every hop.
  const std::shared_ptr<SongSense> analyser = bridge().songs().feed().analyser();
  ASSERT_NE(analyser, nullptr);
  EXPECT_EQ(analyser->key_method(), WholeKeyMethod::peaks);
  EXPECT_GT(analyser->peak_key().frames(), 40u * 48000u / CHROMA_HOP);
  const KeyEstimate rolling = analyser->analyse_key();
  EXPECT_EQ(rolling.tonic + " " + rolling.mode, "E major") << rolling.runner_up;
}

// The same track from compressed files: each loads through its decoder, reads
// the same key, and the JACK output is the track as decoded here.
TEST_F(SongJack, CompressedFormatsLoadAndPlay) {
  auto c = client();
  const Json on = request(*c, {{"op", "master"}, {"on", true}});
  ASSERT_TRUE(on.value("running", false)) << on;
  struct Case {
    const char* suffix;
    const char* backend;
    bool made_by_ffmpeg;
  };
  int played = 0;
  const double wav_seconds =
      static_cast<double>(load_audio_stereo(song_files().of("wav").string()).frames()) / 48000.0;
  for (const Case& k : {Case{"flac", "libsndfile", false}, Case{"ogg", "libsndfile", false},
                        Case{"mp3", "libsndfile", true}, Case{"m4a", "ffmpeg", true}}) {
    SCOPED_TRACE(k.suffix);
    const fs::path file = song_files().of(k.suffix);
    if (k.made_by_ffmpeg && !fs::exists(file)) continue;  // no ffmpeg here
    ASSERT_TRUE(fs::exists(file));
    const Json loaded = request(*c, {{"op", "song_load"}, {"path", file.string()}});
    ASSERT_EQ(loaded.value("type", ""), "ok") << loaded;
    EXPECT_EQ(loaded["backend"], k.backend);
    EXPECT_EQ(loaded["key"]["tonic"], "E") << loaded;
    EXPECT_EQ(loaded["key"]["mode"], "major") << loaded;
    // The encoders' delay and padding are taken off again: the same length.
    EXPECT_NEAR(loaded["seconds"].get<double>(), wav_seconds, 0.05) << loaded;
    expect_heard(hear(*c, file));
    ++played;
  }
  EXPECT_GE(played, 2);
  EXPECT_EQ(bridge().songs().feed().dropped(), 0u);
}

// A device at 44100 Hz while the rack runs at 48000 Hz: master-on re-rates
// the chain, which drops the track decoded at the old rate.
class SongJack44k : public SongJack {
 protected:
  int jack_rate() const override { return 44100; }
};

TEST_F(SongJack44k, AMasterOnThatReRatesTheChainTellsThePageTheTrackIsGone) {
  auto c = client();
  const Json loaded = request(*c, {{"op", "song_load"}, {"path", song_files().of("wav").string()}});
  ASSERT_EQ(loaded.value("type", ""), "ok") << loaded;
  ASSERT_EQ(songs.back()["transport"]["loaded"], true);
  songs.clear();
  const Json on = request(*c, {{"op", "master"}, {"on", true}});
  ASSERT_TRUE(on.value("running", false)) << on;
  EXPECT_EQ(bridge().chain().sr(), 44100.0);
  // The song frame came before the reply and shows what the rack now holds.
  ASSERT_FALSE(songs.empty());
  const Json& transport = songs.back()["transport"];
  EXPECT_EQ(transport["loaded"], false) << transport;
  EXPECT_EQ(transport["path"], "") << transport;
  EXPECT_EQ(transport["duration_s"], 0.0) << transport;
  EXPECT_EQ(songs.back()["feed"]["running"], true);
  EXPECT_EQ(request(*c, {{"op", "song_status"}})["transport"], transport);
  // The re-rate built a new analyser at the new rate with the machine's key method.
  EXPECT_EQ(bridge().songs().feed().analyser()->samplerate(), 44100.0);
  EXPECT_EQ(bridge().songs().feed().analyser()->key_method(), WholeKeyMethod::peaks);
}

}  // namespace
