// The take recorder: the file it leaves, the drop rule, its failures and the
// allocation-free write.

#include "engine/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "alloc_counter.hpp"
#include "engine/wav16.hpp"
#include "engine_fixtures.hpp"
#include "take_fixture.hpp"

using namespace vk;
using namespace vk::test;
namespace fs = std::filesystem;

namespace {

// A step of zero gives a constant block, which the tests use when only the number of frames
// matters.
OwnedBlock mono_ramp(int frames, float start, float step) {
  OwnedBlock b(frames, 1);
  for (int k = 0; k < frames; ++k) b.samples[k] = start + step * static_cast<float>(k);
  return b;
}

// The kind of OS failure a call raises, or "no failure".
std::string os_failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const fs::filesystem_error& e) {
    // Only the system's text for the error code is returned, without the path, so it can be
    // compared with make_error_code(...).message(). Exceptions of other types pass through to the
    // test.
    return e.code().message();
  }
  return "no failure";
}

// Polls for about five seconds and then returns without reporting the timeout, so the caller has
// to check the condition again afterwards.
void wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(Int16Conversion, RoundsHalvesToEvenAndClips) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 in both directions, so -1.0 gives -32767 and -32768 is reached only by
  // input beyond -1.0: -1.0001 scales to about -32770 and is clipped. NaN has no nearest integer
  // and becomes silence.
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {-1.5f, -32768},
      {0.5f, 16384},  // 16383.5 -> even 16384
      {-0.5f, -16384},
      {0.0f, 0},
      {1.5f, 32767},
      {-1.0001f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(float_to_int16(c.in), c.out) << "sample " << c.in;
  // Away from the halves: the nearest whole number either way.
  EXPECT_EQ(float_to_int16(0.25f), 8192);     // 8191.75
  EXPECT_EQ(float_to_int16(-0.75f), -24575);  // -24575.25
  EXPECT_EQ(float_to_int16(std::vector<float>{1.0f, -1.5f}), (std::vector<std::int16_t>{32767, -32768}));
}

TEST(TakeFile, StartAndStopWithoutWritingLeavesAnEmptyMonoWav) {
  ScratchDir dir("take-empty");
  // The two missing folders are created by the recorder. With no block to learn from, the take
  // falls back to mono, and the file is just its 44-byte header.
  TakeRecorder rec(dir / "nested/deeper/take.wav", 44100);
  rec.start();
  EXPECT_EQ(rec.stop(), 0);
  WavBytes wav = read_wav(dir / "nested/deeper/take.wav");
  EXPECT_EQ(wav.bytes.size(), 44u);
  wav.expect_canonical(1, 44100);
}

TEST(TakeFile, HundredMonoBlocksGiveTwelveThousandEightHundredFrames) {
  ScratchDir dir("take-hundred");
  TakeRecorder rec(dir / "take.wav", 44100, std::nullopt, TAKE_QUEUE_BLOCKS, /*drop_when_full=*/false);
  rec.start();
  // With dropping off, a full queue makes write wait, so each call must succeed however slow the
  // disk is. The sample check further down repeats the arithmetic of mono_ramp, start + step * k,
  // to get the same floats before conversion.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rec.write(mono_ramp(128, -0.9f + 0.01f * i, 1e-5f)));
  EXPECT_EQ(rec.stop(), 12800);
  EXPECT_EQ(rec.blocks_written(), 100);
  EXPECT_EQ(rec.dropped_blocks(), 0);
  WavBytes wav = read_wav(dir / "take.wav");
  wav.expect_canonical(1, 44100);
  EXPECT_EQ(wav.frames(), 12800);
  // The samples are the blocks in order, converted.
  for (int i : {0, 37, 99})
    for (int k : {0, 64, 127})
      EXPECT_EQ(wav.sample(static_cast<std::size_t>(i) * 128 + k),
                float_to_int16(-0.9f + 0.01f * i + 1e-5f * k));
}

TEST(TakeFile, StereoBlocksAreInterleavedLittleEndian) {
  ScratchDir dir("take-stereo");
  TakeRecorder rec(dir / "take.wav", 48000, 2);
  rec.start();
  OwnedBlock b = stereo_block(
      4, [](int k) { return k == 0 ? 0.5f : 0.0f; }, [](int k) { return k == 0 ? -1.0f : 0.25f; });
  ASSERT_TRUE(rec.write(b));
  EXPECT_EQ(rec.stop(), 4);
  WavBytes wav = read_wav(dir / "take.wav");
  wav.expect_canonical(2, 48000);
  // Frame 0: left 16384 (0x4000), right -32767 (0x8001), low byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(wav.bytes.begin() + 44, wav.bytes.begin() + 48),
            (std::vector<std::uint8_t>{0x00, 0x40, 0x01, 0x80}));
  // Sample 3 is the right channel of frame 1 (2 * 1 + 1). A file that stored one channel after the
  // other would hold a left sample here.
  EXPECT_EQ(wav.sample(3), float_to_int16(0.25f));
}

TEST(TakeChannels, AutoLocksToTheFirstBlockAndRefusesAnotherCount) {
  ScratchDir dir("take-lock");
  TakeRecorder rec(dir / "take.wav");
  // Unknown until a block arrives, because no channel count was given to the constructor.
  EXPECT_EQ(rec.channels(), std::nullopt);
  rec.start();
  ASSERT_TRUE(rec.write(mono_ramp(128, 0.0f, 0.0f)));
  EXPECT_EQ(rec.channels(), 1);
  OwnedBlock stereo(128, 2);
  // write throws on a mismatch, whereas push, tested below, only counts the block as refused.
  EXPECT_EQ(failure_of([&] { rec.write(stereo); }), "ValueError: take is 1-channel, block is 2-channel");
  EXPECT_EQ(rec.frames_queued(), 128);  // nothing queued for the refused block

  TakeRecorder fixed(dir / "fixed.wav", 48000, 2);
  fixed.start();
  EXPECT_EQ(failure_of([&] { fixed.write(mono_ramp(16, 0.0f, 0.0f)); }),
            "ValueError: take is 2-channel, block is 1-channel");
  EXPECT_EQ(rec.stop(), 128);
  EXPECT_EQ(fixed.stop(), 0);
  read_wav(dir / "fixed.wav").expect_canonical(2, 48000);  // locked but empty: its own count
}

TEST(TakeChannels, TheAudioEntryWidensMonoAndCountsWhatItCannotTake) {
  ScratchDir dir("take-push");
  TakeRecorder rec(dir / "take.wav", 48000, 2);
  rec.start();
  // The take is stereo, so each mono sample has to land in both channels, as the loop over the
  // file checks.
  rec.push(mono_ramp(8, 0.1f, 0.1f));
  // One frame over the limit with the right channel count, so length is the only ground for
  // refusing it.
  OwnedBlock too_long(TAKE_MAX_BLOCK_FRAMES + 1, 2);
  rec.push(too_long);
  EXPECT_EQ(rec.stop(), 8);
  EXPECT_EQ(rec.refused_blocks(), 1);
  WavBytes wav = read_wav(dir / "take.wav");
  wav.expect_canonical(2, 48000);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(wav.sample(2 * k), float_to_int16(0.1f + 0.1f * k));
    EXPECT_EQ(wav.sample(2 * k + 1), wav.sample(2 * k));
  }

  TakeRecorder mono(dir / "mono.wav", 48000, 1);
  mono.start();
  // Widening goes one way only: a stereo block is not mixed down for a mono take but refused.
  mono.push(OwnedBlock(8, 2));
  EXPECT_EQ(mono.refused_blocks(), 1);
  EXPECT_EQ(mono.stop(), 0);
}

TEST(TakeDropRule, AOneBlockQueueWithAStalledWriterDropsAndCounts) {
  ScratchDir dir("take-drop");
  TakeRecorder rec(dir / "take.wav", 48000, std::nullopt, /*queue_blocks=*/1);
  // Held before start, so the writer cannot empty the one-place queue between two writes. The
  // first block fills it and the next five have to be dropped, which makes the count exact.
  rec.hold_writer(true);
  rec.start();
  OwnedBlock b = mono_ramp(128, 0.25f, 0.0f);
  EXPECT_TRUE(rec.write(b));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rec.write(b));
  EXPECT_EQ(rec.dropped_blocks(), 5);
  // Released before stop, which waits for the queued block to be written; with a held writer it
  // would time out, as AWriterThatDoesNotFinishInTimeIsReported shows.
  rec.hold_writer(false);
  EXPECT_EQ(rec.stop(), 128);
  EXPECT_EQ(read_wav(dir / "take.wav").frames(), 128);
}

TEST(TakeDropRule, WithoutDroppingEveryBlockReachesTheFile) {
  ScratchDir dir("take-wait");
  TakeRecorder rec(dir / "take.wav", 48000, std::nullopt, /*queue_blocks=*/1, /*drop_when_full=*/false);
  rec.start();
  // Three hundred blocks go through a queue of one, so write has to wait for the writer again and
  // again. Each block has its own level, which lets the last one be recognised in the file.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(rec.write(mono_ramp(128, 0.001f * i, 0.0f)));
  EXPECT_EQ(rec.stop(), 300 * 128);
  EXPECT_EQ(rec.dropped_blocks(), 0);
  WavBytes wav = read_wav(dir / "take.wav");
  EXPECT_EQ(wav.frames(), 300 * 128);
  EXPECT_EQ(wav.sample(299 * 128), float_to_int16(0.299f));
}

TEST(TakeLifecycle, WritesOutsideTheTakeAreRefused) {
  ScratchDir dir("take-life");
  TakeRecorder rec(dir / "take.wav");
  EXPECT_FALSE(rec.write(mono_ramp(16, 0.0f, 0.0f)));  // not started
  rec.start();
  rec.start();  // already running: nothing
  EXPECT_TRUE(rec.running());
  EXPECT_EQ(rec.stop(), 0);
  EXPECT_FALSE(rec.write(mono_ramp(16, 0.0f, 0.0f)));  // after stop
  // A second stop is harmless and repeats the frame count.
  EXPECT_EQ(rec.stop(), 0);
  // A recorder serves one take, and starting it again is an error. The message goes on with the
  // scratch path, so rfind at position 0 compares only its beginning.
  EXPECT_EQ(failure_of([&] { rec.start(); }).rfind("RuntimeError: the take to ", 0), 0u);
}

TEST(TakeLifecycle, TheWriterThreadIsNamedTakeWriter) {
  ScratchDir dir("take-name");
  TakeRecorder rec(dir / "take.wav");
  rec.start();
  bool seen = false;
  // Polled because the new thread may not have its name yet when start returns. Linux lists each
  // thread of the process under /proc/self/task, with its name in comm.
  wait_for([&] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "take-writer") seen = true;
    }
    return seen;
  });
  EXPECT_TRUE(seen);
  rec.stop();
}

TEST(TakeLifecycle, AWriterThatDoesNotFinishInTimeIsReported) {
  ScratchDir dir("take-timeout");
  TakeRecorder rec(dir / "take.wav");
  rec.hold_writer(true);
  rec.start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rec.write(mono_ramp(128, 0.0f, 0.0f)));
  // The held writer leaves all three blocks in the queue, so stop has to give up after 0.05 s and
  // say how many remain rather than wait for ever.
  EXPECT_EQ(failure_of([&] { rec.stop(0.05); }),
            "RuntimeError: take writer did not finish within 0.05s (3 block(s) still queued)");
  rec.hold_writer(false);  // the destructor joins the writer, which then writes the three blocks
}

TEST(TakeFailures, AFolderThatCannotBeCreatedFailsAtStart) {
  ScratchDir dir("take-nofolder");
  // A regular file stands where the path needs a folder, so the folders under it cannot be made.
  std::ofstream(dir / "plain-file") << "x";
  TakeRecorder rec(dir / "plain-file/sub/take.wav");
  EXPECT_NE(os_failure_of([&] { rec.start(); }), "no failure");
  EXPECT_FALSE(rec.running());
  EXPECT_FALSE(rec.write(mono_ramp(16, 0.0f, 0.0f)));
}

TEST(TakeFailures, APathThatCannotBeOpenedIsRaisedByStop) {
  ScratchDir dir("take-noopen");
  // A folder already has the take's name, so opening it for writing fails with "is a directory".
  fs::create_directories(dir / "is-a-folder.wav");
  // The open error has to reach stop on both paths: when no block was ever written, and when the
  // writer had already failed on one.
  for (bool with_block : {false, true}) {
    TakeRecorder rec(dir / "is-a-folder.wav", 48000, std::nullopt, 1, /*drop_when_full=*/false);
    rec.start();
    if (with_block) {
      EXPECT_TRUE(rec.write(mono_ramp(16, 0.0f, 0.0f)));
      // The writer fails on the first block and ends; a waiting write gives up.
      wait_for([&] { return rec.writer_done(); });
      EXPECT_TRUE(rec.failed());
      // Dropping is off and the queue holds one block, so a write that waited for a dead writer to
      // make room would never return.
      EXPECT_FALSE(rec.write(mono_ramp(16, 0.0f, 0.0f)));
    }
    EXPECT_EQ(os_failure_of([&] { rec.stop(); }), std::make_error_code(std::errc::is_a_directory).message())
        << "with a block: " << with_block;
    EXPECT_EQ(rec.frames_written(), 0);
  }
}

TEST(TakeFailures, AFullDiskStopsTheTakeWithValidSizes) {
  // The file-size limit stands in for a full disk: writes past it fail
  // part-way, as they would when the disk fills up.
  ScratchDir dir("take-full");
  // 44 + 2000 + 1 = 2045 bytes. The odd byte forces a write that ends in the middle of a sample.
  const rlim_t limit = 44 + 1000 * 2 + 1;  // room for 1000 mono frames and one stray byte
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with "file
  // too large", which the recorder can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
  // afterwards.
  lowered.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  std::string failure;
  std::int64_t frames = -1;
  {
    TakeRecorder rec(dir / "take.wav", 48000, std::nullopt, 4, /*drop_when_full=*/false);
    rec.start();
    // 2560 frames against room for 1000. The results are ignored because writes start to return
    // false once the writer has failed.
    for (int i = 0; i < 20; ++i) rec.write(mono_ramp(128, 0.1f, 0.0f));
    failure = os_failure_of([&] { rec.stop(); });
    frames = rec.frames_written();
  }
  // The limit applies to the whole process, so it is restored before the checks, and no fatal
  // assertion stands between lowering and restoring it.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failure, std::make_error_code(std::errc::file_too_large).message());
  // Seven whole blocks make 896 frames and 104 more come from the eighth, so the count includes
  // the part of a block that reached the disk.
  EXPECT_EQ(frames, 1000);
  WavBytes wav = read_wav(dir / "take.wav");
  EXPECT_EQ(wav.bytes.size(), 44u + 2000u);  // the stray byte is cut off
  wav.expect_canonical(1, 48000);
}

TEST(TakeScope, StopFailuresAreRaisedOnlyWhenTheBodySucceeded) {
  ScratchDir dir("take-scope");
  fs::create_directories(dir / "folder.wav");
  TakeRecorder ok(dir / "ok.wav");
  with_take(ok, [](TakeRecorder& r) { r.write(OwnedBlock(32, 1)); });
  EXPECT_FALSE(ok.running());
  EXPECT_EQ(read_wav(dir / "ok.wav").frames(), 32);

  TakeRecorder bad(dir / "folder.wav");
  // The body does nothing and succeeds, so the failure can only come from the stop at the end of
  // with_take.
  EXPECT_NE(os_failure_of([&] { with_take(bad, [](TakeRecorder&) {}); }), "no failure");

  // Here both the body and the stop fail. The body's exception must come out, and the recorder
  // must still have been stopped.
  TakeRecorder bad_body(dir / "folder.wav");
  EXPECT_EQ(
      failure_of([&] { with_take(bad_body, [](TakeRecorder&) { throw ValueError("the body's own"); }); }),
      "ValueError: the body's own");
  EXPECT_FALSE(bad_body.running());
}

TEST(TakeAllocations, WriteAndPushNeverTouchTheHeap) {
  ASSERT_TRUE(AllocCounter::linked());
  ScratchDir dir("take-alloc");
  TakeRecorder rec(dir / "take.wav", 48000, 2, TAKE_QUEUE_BLOCKS, true, 128);
  rec.start();
  OwnedBlock mono = mono_ramp(128, 0.1f, 0.001f);
  OwnedBlock stereo(128, 2);
  for (int i = 0; i < 20; ++i) rec.push(mono);  // the writer opens the file and sizes its buffers
  wait_for([&] { return rec.blocks_written() == 20; });
  // wait_for gives up silently, so this makes sure the writer's one-time allocations are over
  // before counting starts.
  ASSERT_EQ(rec.blocks_written(), 20);
  AllocCounter counter;
  counter.start();
  for (int i = 0; i < 2000; ++i) {
    rec.push(mono);
    rec.write(stereo);
  }
  EXPECT_EQ(counter.stop(), 0);  // any thread: the writer does not allocate per block either
  rec.stop();
  // 20 warm-up blocks plus 2000 rounds of two make 4020. Drops are allowed at this pace, but each
  // block must be either written or counted as dropped.
  EXPECT_EQ(rec.frames_written() + 128 * rec.dropped_blocks(), 128 * 4020);
}
