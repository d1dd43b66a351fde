// Takes through the chain: the tap after the limiter, attaching and
// detaching, the blocking put of an offline render, and the audio path with
// a take attached.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alloc_counter.hpp"
#include "engine/chain.hpp"
#include "engine/wav16.hpp"
#include "engine_fixtures.hpp"
#include "take_fixture.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Records a chain's output to WAV files and compares them with the blocks that process_block
// returned. A take begins with record_to and ends either with stop_recording, which returns the
// frames written, or with detach_recorder, which hands the recorder to the caller to stop. Blocks
// are queued for a writer, so some tests wait for it or count drops. The input offsets its sines
// by block_index * n, so block 1 of 256 frames continues at sample 256.
OwnedBlock loud_input(int n, int block_index) {
  return stereo_block(
      n, [&](int k) { return sine(k + block_index * n, 330.0, 0.9); },
      [&](int k) { return sine(k + block_index * n, 220.0, 0.7); });
}

}  // namespace

TEST(ChainTakes, TheFileHoldsEveryOutputBlockAfterTheLimiter) {
  ScratchDir dir("chain-take");
  for (bool doubler : {false, true}) {
    auto c = Chain::boot_chain(44100.0, 256);
    c->set("engine", "mic1_gain", 4.0);  // drives the bus over the limiter's ceiling
    c->set("doubler", "bypass", !doubler);
    const auto path = dir / (doubler ? "doubled.wav" : "mono.wav");
    // The loop produces blocks faster than real time, so a full queue has to make it wait; a
    // dropped block would break the frame count.
    TakeRecorder& take = c->record_to(path, /*drop_when_full=*/false);
    EXPECT_EQ(c->recorder(), &take);
    std::vector<float> left, right;
    double loudest = 0.0;
    for (int i = 0; i < 40; ++i) {
      Block y = c->process_block(loud_input(256, i));
      loudest = std::max(loudest, c->meters().out_peak.load());
      // Samples are copied out at once because a Block only points at them.
      for (int k = 0; k < y.frames; ++k) {
        left.push_back(y.at(k, 0));
        right.push_back(y.at(k, 1));
      }
    }
    // If the limiter had nothing to do, a tap before it would give the same file and the
    // comparison would prove little.
    ASSERT_GT(loudest, 1.0) << "the bus must reach the limiter";
    EXPECT_EQ(c->stop_recording(), 40 * 256);
    EXPECT_EQ(c->recorder(), nullptr);
    WavBytes wav = read_wav(path);
    const int channels = doubler ? 2 : 1;  // "auto": the bus is mono until the doubler runs
    wav.expect_canonical(channels, 44100);
    ASSERT_EQ(wav.frames(), 40 * 256);
    std::size_t differ = 0;
    for (std::size_t k = 0; k < left.size(); ++k) {
      // Samples are interleaved: in stereo, frame 3 is samples 6 and 7, while in mono it is just
      // sample 3.
      differ += wav.sample(k * channels) != float_to_int16(left[k]);
      if (channels == 2) differ += wav.sample(k * 2 + 1) != float_to_int16(right[k]);
    }
    EXPECT_EQ(differ, 0u) << "doubler " << doubler;
  }
}

TEST(ChainTakes, AttachingAndDetaching) {
  ScratchDir dir("chain-attach");
  auto c = Chain::boot_chain();
  EXPECT_EQ(c->stop_recording(), 0);  // nothing recording
  EXPECT_EQ(c->detach_recorder(), nullptr);
  c->record_to(dir / "first.wav");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the path after it open.
  EXPECT_EQ(failure_of([&] {
              c->record_to(dir / "second.wav");
            }).rfind("RuntimeError: a take is already recording to ", 0),
            0u);
  // The refused second call must leave the first take attached.
  EXPECT_EQ(c->recorder()->path(), dir / "first.wav");
  EXPECT_EQ(c->stop_recording(), 0);
  // A take that received no blocks still ends as a valid mono file.
  read_wav(dir / "first.wav").expect_canonical(1, 48000);

  // A folder that cannot be created: raised, and nothing is attached.
  std::ofstream(dir / "plain") << "x";
  // plain is a regular file, so no folder can be made beneath it.
  EXPECT_THROW(c->record_to(dir / "plain/sub/take.wav"), std::filesystem::filesystem_error);
  EXPECT_EQ(c->recorder(), nullptr);
  // Stereo forced: a mono bus is written to both channels, as the output carries it.
  TakeRecorder& take = c->record_to(dir / "forced.wav", true, 2);
  for (int i = 0; i < 3; ++i) c->process_block(loud_input(128, i));
  auto detached = c->detach_recorder();
  EXPECT_EQ(detached.get(), &take);
  c->process_block(loud_input(128, 3));  // no longer reaches the take
  // Three blocks give 384 frames; the one processed after detaching would make it 512.
  EXPECT_EQ(detached->stop(), 3 * 128);
  WavBytes wav = read_wav(dir / "forced.wav");
  wav.expect_canonical(2, 48000);
  // Samples 20 and 21 are the left and right of frame 10.
  EXPECT_EQ(wav.sample(20), wav.sample(21));
}

TEST(ChainTakes, AStereoBusInAMonoTakeIsCountedNotRaised) {
  ScratchDir dir("chain-refuse");
  auto c = Chain::boot_chain();
  TakeRecorder& take = c->record_to(dir / "take.wav", false);
  c->process_block(loud_input(128, 0));  // mono bus: the take locks to one channel
  c->set("doubler", "bypass", false);
  for (int i = 1; i < 5; ++i) c->process_block(loud_input(128, i));
  // One block was accepted before the bus turned stereo, and the four after it were refused, which
  // leaves 128 frames in the file.
  EXPECT_EQ(take.refused_blocks(), 4);
  EXPECT_EQ(c->stop_recording(), 128);
  read_wav(dir / "take.wav").expect_canonical(1, 48000);
}

TEST(ChainTakes, DetachingWhileTheAudioThreadRunsNeverLosesTheFile) {
  ScratchDir dir("chain-race");
  auto c = Chain::boot_chain();
  c->remove_autotune();
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  OwnedBlock in = loud_input(128, 0);
  std::thread audio([&] {
    while (!stop.load()) {
      c->process_block(in);
      blocks.fetch_add(1);
    }
  });
  for (int take = 0; take < 20; ++take) {
    const auto path = dir / ("take" + std::to_string(take) + ".wav");
    TakeRecorder& rec = c->record_to(path);
    // Waiting for 50 more blocks makes sure the audio thread has run with this take attached
    // before it is detached.
    const long start = blocks.load();
    while (blocks.load() < start + 50) std::this_thread::yield();
    auto detached = c->detach_recorder();
    const std::int64_t frames = detached->stop();
    EXPECT_EQ(&rec, detached.get());
    // Written or dropped, blocks must have reached the take; drops are counted in blocks of 128
    // frames.
    EXPECT_GT(frames + 128 * detached->dropped_blocks(), 0);
    EXPECT_EQ(frames, detached->frames_queued());  // everything queued was written
    WavBytes wav = read_wav(path);
    wav.expect_canonical(1, 48000);
    EXPECT_EQ(wav.frames(), frames);
  }
  stop = true;
  // The thread uses locals by reference and must end before they do; destroying a joinable
  // std::thread also terminates the program.
  audio.join();
}

TEST(ChainTakes, TheAudioPathWithATakeAttachedNeverTouchesTheHeap) {
  ASSERT_TRUE(AllocCounter::linked());
  ScratchDir dir("chain-alloc");
  auto c = Chain::boot_chain();
  c->remove_autotune();
  TakeRecorder& take = c->record_to(dir / "take.wav", true, 2);
  OwnedBlock in = loud_input(128, 0);
  for (int i = 0; i < 20; ++i) c->process_block(in);
  // Polls for the writer, with at most 2000 sleeps, so that its start-up work is over before
  // counting begins.
  for (int i = 0; i < 2000 && take.blocks_written() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(take.blocks_written(), 20);  // the writer has opened the file
  AllocCounter counter;
  counter.start();
  for (int i = 0; i < 1000; ++i) c->process_block(in);
  EXPECT_EQ(counter.stop(), 0);
  c->stop_recording();
}
