// Takes on a real audio server: a JACK server with its dummy driver, a tone
// sung into the stream, the stream's output captured by a JACK client of its
// own, and the take file compared with it; a stalled writer; and folders that
// fail under a running take (small tmpfs mounts stand in for a full disk and
// a read-only folder).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "audio/devices.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/stream.hpp"
#include "audio/thread_probe.hpp"
#include "engine/recorder.hpp"
#include "engine/take_fixture.hpp"
#include "engine/wav16.hpp"
#include "jack_capture.hpp"
#include "jack_fixture.hpp"
#include "server/take_desk.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// The take's blocks walked against the captured output, both as 16-bit
// samples. The capture client may miss cycles when the machine is loaded (the
// take then holds blocks the capture lacks: gaps), and it may see a cycle the
// stream did not run (a silent or repeated buffer: skipped). Any other
// captured block that is not the take's next block is a mismatch.
struct Walk {
  long matched = 0, gaps = 0, skipped = 0, mismatched = 0;
  double correlation = 0.0;
};

Walk walk_blocks(const std::vector<std::int16_t>& take, const std::vector<std::int16_t>& played) {
  constexpr std::size_t B = 128;
  auto same = [&](std::size_t t, std::size_t c) {
    return std::equal(take.begin() + t, take.begin() + t + B, played.begin() + c);
  };
  Walk w;
  // The walk starts at the first of the take's blocks (from its 10th on)
  // that the capture holds.
  std::size_t t = 10 * B, c = 0;
  for (;; t += B) {
    if (t + B > take.size() || t > 400 * B) return w;
    for (c = 0; c + B <= played.size() && !same(t, c);) ++c;
    if (c + B <= played.size()) break;
  }
  double ab = 0, aa = 0, bb = 0;
  while (t + B <= take.size() && c + B <= played.size()) {
    if (same(t, c)) {
      for (std::size_t k = 0; k < B; ++k) {
        const double x = take[t + k], y = played[c + k];
        ab += x * y, aa += x * x, bb += y * y;
      }
      ++w.matched, t += B, c += B;
      continue;
    }
    const bool silent =
        std::all_of(played.begin() + c, played.begin() + c + B, [](std::int16_t v) { return v == 0; });
    const bool repeated =
        c >= B && std::equal(played.begin() + c, played.begin() + c + B, played.begin() + c - B);
    if (silent || repeated) {
      ++w.skipped, c += B;
      continue;
    }
    std::size_t k = 1;
    while (k <= 400 && t + (k + 1) * B <= take.size() && !same(t + k * B, c)) ++k;
    if (k <= 400 && t + (k + 1) * B <= take.size()) {
      w.gaps += static_cast<long>(k), t += k * B;
    } else {
      ++w.mismatched, c += B;
    }
  }
  w.correlation = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
  return w;
}

// The callback counted for allocations and locks and timed against its block.
void counted_and_timed_enter() {
  probe_enter();
  timed_enter();
}
void counted_and_timed_leave() {
  timed_leave();
  probe_leave();
}

class TakeJack : public JackServerFixture {
 protected:
  void SetUp() override {
    JackServerFixture::SetUp();
    if (HasFatalFailure()) return;
    folder_ = dir_.path() / "takes";
    bridge().commit([&](const RackLock& lock, Publication&) {
      bridge().set_setting(lock, RECORDINGS_KEY, folder_.string());
    });
  }
  // Every mount this test stacked on the folder, so the folder can go.
  void rack_server_stopped() override {
    while (mounted_ && ::umount2(folder_.c_str(), MNT_DETACH) == 0) {
    }
  }
  // The master switch on, a tone on microphone 1.
  void start_singing(WsClient& c) {
    c.send_json({{"op", "master"}, {"on", true}});
    ASSERT_TRUE(c.read_until("ok", 10000).value("running", false));
    tone_ = std::make_unique<ToneClient>(220.0, 0.3f);
    ASSERT_TRUE(control_->connect(tone_->port_name(), control_->find_port("^PortAudio[^:]*:in_0$")));
  }
  // A take frame sent to the requester: the broadcast, then the reply.
  Json record(WsClient& c, bool on, const std::string& name = "") {
    c.send_json({{"op", "record"}, {"on", on}, {"name", name}, {"id", on ? "on" : "off"}});
    for (;;) {
      Json j = next(c, 10000);
      if (j.is_null() || j.contains("id") || j.value("type", "") == "error") return j;
    }
  }
  // The next take frame that says the take has ended (running frames skipped).
  Json last_take_frame(WsClient& c) {
    for (;;) {
      Json j = c.read_until("take", 10000);
      if (j.is_null() || !j.value("recording", true)) return j;
    }
  }
  // A small tmpfs at the recordings folder; false when mounting is not allowed here.
  bool recording() {
    return bridge().commit(
        [&](const RackLock& lock, Publication&) { return bridge().takes().recording(lock); });
  }
  bool mount_small_folder(const char* options) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options) == 0;
    return mounted_;
  }

  std::unique_ptr<ToneClient> tone_;
  fs::path folder_;
  bool mounted_ = false;
};

}  // namespace

TEST_F(TakeJack, AThirtySecondTakeIsTheStreamsOutputWithNothingDropped) {
  exercise_probe();
  ASSERT_EQ(thread_probe().allocations, 1);
  ASSERT_EQ(thread_probe().mutex_locks, 1);
  auto c = client();
  start_singing(*c);
  CaptureClient capture(40.0);
  ASSERT_TRUE(control_->connect(control_->find_port("^PortAudio[^:]*:out_0$"), capture.port_name()));
  sleep_s(0.5);
  thread_probe().clear();
  DuplexStream::set_thread_probe(&probe_enter, &probe_leave);
  capture.arm();
  sleep_s(0.3);

  const long before_on = thread_probe().entered;
  Json on = record(*c, true, "Tone Song");
  const long after_on = thread_probe().entered;
  ASSERT_EQ(on.value("type", ""), "take") << on;
  EXPECT_TRUE(on.value("recording", false));
  const std::string name = on.value("name", "");
  EXPECT_NE(name.find("_tone-song.wav"), std::string::npos) << name;

  // 30 s of singing while the gain and the reverb move at irregular steps.
  const double gains[] = {1.0, 2.5, 0.7, 1.8, 3.0, 1.2, 0.5, 2.2, 1.5};
  const double wets[] = {0.1, 0.35, 0.2, 0.5, 0.05};
  int moves = 0, take_frames_seen = 0;
  double last_seconds = 0.0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    c->send_json({{"op", "set"}, {"effect", "engine"}, {"param", "mic1_gain"}, {"value", gains[moves % 9]}});
    c->send_json({{"op", "set"}, {"effect", "reverb"}, {"param", "wet"}, {"value", wets[moves % 5]}});
    ++moves;
    const auto step_end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(170 + 60 * (moves % 4));
    while (std::chrono::steady_clock::now() < step_end) {
      Json j = c->read_json(20);
      if (j.is_object() && j.value("type", "") == "take") {
        ++take_frames_seen;
        EXPECT_GE(j.value("seconds", 0.0), last_seconds);  // the running time moves forward
        last_seconds = j.value("seconds", 0.0);
      }
    }
  }
  const long before_off = thread_probe().entered;
  Json off = record(*c, false);
  const long after_off = thread_probe().entered;
  ASSERT_EQ(off.value("type", ""), "take") << off;
  EXPECT_FALSE(off.value("recording", true));
  EXPECT_GE(take_frames_seen, 25);  // about one a second
  const std::int64_t frames = off.value("frames", std::int64_t{-1});
  EXPECT_EQ(off.value("dropped_blocks", -1), 0);
  EXPECT_EQ(off.value("size", std::int64_t{0}), 44 + frames * 4);

  // The file's frames against the callbacks the take spanned: between the
  // blocks surely inside it and those that may have been.
  EXPECT_GE(frames, 128 * (before_off - after_on));
  EXPECT_LE(frames, 128 * (after_off - before_on));
  RecordProperty("take_frames", std::to_string(frames));
  RecordProperty("callbacks_spanned",
                 std::to_string(before_off - after_on) + ".." + std::to_string(after_off - before_on));

  c->send_json({{"op", "master"}, {"on", false}});
  c->read_until("ok", 10000);
  DuplexStream::set_thread_probe(nullptr, nullptr);
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);

  // The audio in the file is what the stream played.
  WavBytes wav = read_wav(folder_ / name);
  wav.expect_canonical(2, 48000);
  ASSERT_EQ(wav.frames(), frames);
  std::vector<std::int16_t> left(static_cast<std::size_t>(frames)), played;
  for (std::size_t k = 0; k < left.size(); ++k) left[k] = wav.sample(2 * k);
  for (float x : capture.samples()) played.push_back(float_to_int16(x));
  const Walk w = walk_blocks(left, played);
  RecordProperty("blocks_matched", std::to_string(w.matched));
  RecordProperty("capture_gaps", std::to_string(w.gaps));
  RecordProperty("capture_skipped", std::to_string(w.skipped));
  RecordProperty("correlation", std::to_string(w.correlation));
  std::printf(
      "take blocks %ld: matched %ld, missed by the capture %ld, silent or repeated in it %ld, "
      "mismatched %ld, correlation %.6f\n",
      static_cast<long>(frames / 128), w.matched, w.gaps, w.skipped, w.mismatched, w.correlation);
  EXPECT_EQ(w.mismatched, 0);
  EXPECT_GT(w.matched, frames / 128 / 2);  // most of the take was compared
  EXPECT_GT(w.correlation, 0.9999);
}

TEST_F(TakeJack, AStalledWriterDropsAndCountsWithoutHoldingUpTheCallback) {
  auto c = client();
  start_singing(*c);
  thread_probe().clear();
  reset_callback_timer(128, 48000.0);
  DuplexStream::set_thread_probe(&counted_and_timed_enter, &counted_and_timed_leave);
  Json on = record(*c, true);
  ASSERT_TRUE(on.value("recording", false)) << on;
  // A second of the server's time with the writer keeping up: the callback's
  // own figures to hold the stalled span against.
  ASSERT_TRUE(control_->wait_frames(control_->frames(), 48000));
  const long timed_free = callback_timer().timed, overran_free = callback_timer().overruns;
  const long long longest_free_us = callback_timer().longest_ns / 1000;

  TakeRecorder* take = bridge().commit([&](const RackLock&, Publication&) {
    TakeRecorder* t = bridge().chain().recorder();
    if (t) t->hold_writer(true);  // the disk stalls
    return t;
  });
  ASSERT_NE(take, nullptr);
  const long held_at = thread_probe().entered;
  const int queued_at_hold = take->queued_blocks();
  const auto blocks_at_hold = bridge().chain().blocks_processed();
  const jack_nframes_t mark = control_->frames();
  const long timed_at_hold = callback_timer().timed, overran_at_hold = callback_timer().overruns;
  callback_timer().longest_ns = 0;
  // The callback goes on past a full queue: the blocks beyond it are dropped,
  // and every callback since the hold either filled a slot or was counted.
  ASSERT_TRUE(eventually([&] { return take->dropped_blocks() > 200; }, 20.0));
  const long dropped_now = static_cast<long>(take->dropped_blocks());
  EXPECT_GE(thread_probe().entered - held_at + 2, take->queue_blocks() - queued_at_hold + dropped_now);
  // The callback's timing is what it was: it kept in step with the server's
  // clock block for block, and no more of its calls overran their block than
  // a settled stream's may (a callback that waited for the writer would fall
  // behind the server and overrun on every block).
  const auto ran_held = static_cast<long long>(bridge().chain().blocks_processed() - blocks_at_hold);
  const jack_nframes_t served_held = control_->frames_since(mark);
  const long timed_held = callback_timer().timed - timed_at_hold;
  const long overran_held = callback_timer().overruns - overran_at_hold;
  const long long longest_held_us = callback_timer().longest_ns / 1000;
  EXPECT_EQ(ran_in_step(ran_held, served_held, 128), "");
  EXPECT_LE(overran_held * 100, timed_held) << overran_held << " of " << timed_held << " callbacks overran";
  RecordProperty("callbacks_free", std::to_string(timed_free));
  RecordProperty("overruns_free", std::to_string(overran_free));
  RecordProperty("longest_callback_free_us", std::to_string(longest_free_us));
  RecordProperty("callbacks_held", std::to_string(timed_held));
  RecordProperty("server_cycles_held", std::to_string(served_held / 128));
  RecordProperty("overruns_held", std::to_string(overran_held));
  RecordProperty("longest_callback_held_us", std::to_string(longest_held_us));
  std::printf(
      "writer free: %ld callbacks, %ld overran, longest %lld us; writer held: %lld blocks in %u server "
      "cycles, %ld callbacks, %ld overran, longest %lld us, %ld dropped\n",
      timed_free, overran_free, longest_free_us, ran_held, served_held / 128, timed_held, overran_held,
      longest_held_us, dropped_now);
  const std::int64_t xruns_held = bridge().chain().meters().xruns.load();
  take->hold_writer(false);
  sleep_s(1.0);
  Json off = record(*c, false);
  DuplexStream::set_thread_probe(nullptr, nullptr);
  const std::int64_t dropped = off.value("dropped_blocks", std::int64_t{0});
  EXPECT_GT(dropped, 200);
  RecordProperty("dropped_blocks", std::to_string(dropped));
  RecordProperty("xruns_while_held", std::to_string(xruns_held));
  EXPECT_EQ(thread_probe().allocations, 0);
  EXPECT_EQ(thread_probe().mutex_locks, 0);
  // Every block the callback handed over is either in the file or counted.
  WavBytes wav = read_wav(folder_ / off.value("name", ""));
  wav.expect_canonical(2, 48000);
  EXPECT_EQ(wav.frames(), off.value("frames", std::int64_t{-1}));
  EXPECT_TRUE(off.value("recording", true) == false);
}

TEST_F(TakeJack, FailingFoldersStopTheTakeWithAClearErrorAndLeaveTheStreamRunning) {
  if (!mount_small_folder("size=256k")) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  auto c = client();
  start_singing(*c);

  // A full disk: 256 KiB hold about 1.3 s of a stereo take.
  Json on = record(*c, true, "full");
  ASSERT_TRUE(on.value("recording", false)) << on;
  Json last = last_take_frame(*c);
  EXPECT_FALSE(last.value("recording", true));
  const Json error = last.value("error", Json::object());
  EXPECT_EQ(error.value("kind", ""), "OSError") << last;
  EXPECT_NE(error.value("message", "").find("No space left on device"), std::string::npos) << last;
  EXPECT_EQ(bridge().last_error().rfind("OSError: ", 0), 0u) << bridge().last_error();
  WavBytes full = read_wav(folder_ / on.value("name", ""));
  full.expect_canonical(2, 48000);  // closed with sizes that match what landed
  EXPECT_EQ(full.frames(), last.value("frames", std::int64_t{-1}));
  EXPECT_GT(full.frames(), 48000);
  fs::remove(folder_ / on.value("name", ""));

  // A read-only folder refuses a take at once, with the operation's own
  // error frame. (Linux refuses to make a folder read-only under a file open
  // for writing, so a running take cannot meet one.)
  ASSERT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
  on = record(*c, true, "read only");
  EXPECT_EQ(on.value("type", ""), "error") << on;
  EXPECT_EQ(on.value("kind", ""), "OSError") << on;
  EXPECT_NE(on.value("message", "").find("Read-only file system"), std::string::npos) << on;
  EXPECT_FALSE(recording());

  // The folder removed under a running take.
  while (::umount2(folder_.c_str(), MNT_DETACH) == 0) {
  }
  mounted_ = false;
  fs::remove_all(folder_);
  on = record(*c, true, "removed");
  ASSERT_TRUE(on.value("recording", false)) << on;
  sleep_s(0.3);
  fs::remove_all(folder_);
  last = last_take_frame(*c);
  EXPECT_EQ(last.value("error", Json::object()).value("kind", ""), "FileNotFoundError") << last;

  // Through all of it the stream ran on.
  const auto blocks = bridge().chain().blocks_processed();
  EXPECT_TRUE(bridge().running());
  EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > blocks + 100; }, 5.0));
}

TEST_F(TakeJack, WhateverStopsTheStreamEndsTheTakeFirstWithItsSizes) {
  int jack = -1;
  for (const auto& r : device_table(true).rows)
    if (r.hostapi == "JACK Audio Connection Kit") jack = r.index;
  ASSERT_GE(jack, 0);
  struct Way {
    const char* what;
    std::function<void(WsClient&)> stop;
  };
  const Way ways[] = {
      {"the master switch",
       [](WsClient& c) {
         c.send_json({{"op", "master"}, {"on", false}});
         EXPECT_FALSE(c.read_until("ok", 10000).value("running", true));
       }},
      {"new devices",
       [jack](WsClient& c) {
         c.send_json({{"op", "select_devices"}, {"input", jack}, {"output", jack}});
         EXPECT_EQ(c.read_until("devices", 20000).value("type", ""), "devices");
       }},
      {"the server stopping", [this](WsClient&) { server_->stop(); }},
  };
  auto c = client();
  for (const auto& way : ways) {
    if (!bridge().running()) start_singing(*c);
    Json on = record(*c, true, way.what);
    ASSERT_TRUE(on.value("recording", false)) << way.what << ": " << on;
    ASSERT_TRUE(eventually(
        [&] {
          return bridge().commit([&](const RackLock&, Publication&) {
            const TakeRecorder* take = bridge().chain().recorder();
            return take && take->frames_written() >= 24000;
          });
        },
        20.0));
    way.stop(*c);
    ASSERT_TRUE(eventually([&] { return !recording(); }, 20.0)) << way.what;
    Json last =
        bridge().commit([&](const RackLock& lock, Publication&) { return bridge().takes().frame(lock); });
    EXPECT_FALSE(last.value("recording", true)) << last;
    WavBytes wav = read_wav(folder_ / on.value("name", ""));
    wav.expect_canonical(2, 48000);
    EXPECT_GE(wav.frames(), 24000) << way.what;
    EXPECT_EQ(wav.frames(), last.value("frames", std::int64_t{-1})) << way.what;
    EXPECT_EQ(last.value("size", std::int64_t{-1}), static_cast<std::int64_t>(wav.bytes.size())) << way.what;
  }
}
