// A stream on a real JACK server whose start or stop hangs in the library:
// the calls pass gates (gated_calls.hpp) in front of PortAudio's own, and a
// closed gate holds one as a stalled driver would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/gated_calls.hpp"
#include "audio/jack_support.hpp"
#include "audio/library_worker.hpp"
#include "base/error.hpp"

using namespace vk;
using namespace vk::test;

namespace {

struct Counter {
  std::atomic<long> blocks{0};
  void block(Block, MutBlock, const StreamTime&, StreamStatus) noexcept {
    blocks.fetch_add(1, std::memory_order_relaxed);
  }
};

class StuckStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(OFFLINE_ENV);
    ASSERT_TRUE(server_.start()) << "jackd -d dummy did not start:\n" << server_.log();
    ASSERT_TRUE(portaudio_sees_jack(20.0)) << "PortAudio does not see the JACK server";
    gates().install(portaudio_calls());
  }
  void TearDown() override {
    gates().uninstall();
    set_library_waits(LibraryWaits{});
    EXPECT_EQ(gates().most_inside(), 1) << "two library calls ran at once";
    EXPECT_EQ(gates().returned(GatedCalls::kInitialize), gates().returned(GatedCalls::kTerminate));
    EXPECT_EQ(gates().returned(GatedCalls::kOpen), gates().returned(GatedCalls::kClose));
    server_.stop();
    ::setenv(OFFLINE_ENV, "1", 1);
  }
  static GatedCalls& gates() { return GatedCalls::get(); }
  static OpenOptions live() {
    OpenOptions o;
    o.allow_audio = true;
    return o;
  }
  JackServer server_;
};

TEST_F(StuckStream, AStartThatAnswersLateNeverReachesTheCallback) {
  Counter counter;
  OpenedStream s = open_stream(AudioCallback::bind<&Counter::block>(&counter), live());
  LibraryWaits w;
  w.answer = std::chrono::milliseconds(300);
  set_library_waits(w);
  gates().close_gate(GatedCalls::kStart);
  try {
    s.stream->start();
    ADD_FAILURE() << "a start held in the library succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.kind()), "RuntimeError");
    EXPECT_EQ(
        std::string(e.what()).rfind("the audio system did not answer within 0.3 s while starting the audio "
                                    "stream",
                                    0),
        0u)
        << e.what();
  }
  EXPECT_TRUE(gates().held(GatedCalls::kStart));
  // The start goes through late: the stream runs its blocks, but the caller
  // was told it failed, so none of them reaches the callback.
  gates().open_all();
  ASSERT_TRUE(gates().wait_returned(GatedCalls::kStart, 1));
  EXPECT_TRUE(eventually([&] { return s.stream->callbacks() > 0; }));
  EXPECT_EQ(counter.blocks.load(), 0);
  set_library_waits(LibraryWaits{});
  s.stream->close();
  EXPECT_EQ(counter.blocks.load(), 0);
}

TEST_F(StuckStream, ACloseThatHangsReturnsAndFinishesOnItsOwn) {
  Counter counter;
  OpenedStream s = open_stream(AudioCallback::bind<&Counter::block>(&counter), live());
  s.stream->start();
  ASSERT_TRUE(eventually([&] { return counter.blocks.load() > 20; }));
  gates().close_gate(GatedCalls::kClose);
  s.stream->close();
  EXPECT_TRUE(gates().held(GatedCalls::kClose));
  const long blocks = counter.blocks.load();
  s.stream.reset();  // its library hold is released after the close, in order
  EXPECT_TRUE(gates().held(GatedCalls::kClose));
  EXPECT_EQ(gates().returned(GatedCalls::kTerminate), gates().returned(GatedCalls::kInitialize) - 1);
  gates().open_all();
  ASSERT_TRUE(gates().settled());
  EXPECT_EQ(counter.blocks.load(), blocks);
  // The library answers again: the next open works.
  OpenedStream again = open_stream(AudioCallback::bind<&Counter::block>(&counter), live());
  again.stream->start();
  EXPECT_TRUE(eventually([&] { return counter.blocks.load() > blocks + 20; }));
  again.stream->close();
}

TEST_F(StuckStream, AStopThatHangsKeepsTheLibraryFromEveryoneElse) {
  Counter counter;
  OpenedStream s = open_stream(AudioCallback::bind<&Counter::block>(&counter), live());
  s.stream->start();
  ASSERT_TRUE(eventually([&] { return counter.blocks.load() > 20; }));
  LibraryWaits w;
  w.answer = std::chrono::milliseconds(300);
  set_library_waits(w);
  gates().close_gate(GatedCalls::kAbort);
  s.stream->stop();
  EXPECT_TRUE(gates().held(GatedCalls::kAbort));
  const long blocks = counter.blocks.load();
  // The stream still holds the library, but nothing reads it while the
  // abort is inside: a listing fails within its wait, the stream's readings
  // fall back to their defaults.
  std::string listing;
  try {
    device_table(true, true);
  } catch (const Error& e) {
    listing = e.what();
  }
  EXPECT_EQ(listing.rfind("the audio system did not answer within 0.3 s", 0), 0u) << listing;
  EXPECT_FALSE(s.stream->active());
  EXPECT_EQ(s.stream->latency(), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_TRUE(gates().held(GatedCalls::kAbort));

  gates().open_all();
  ASSERT_TRUE(gates().settled());
  EXPECT_EQ(counter.blocks.load(), blocks);  // no block reached the callback after the stop began
  set_library_waits(LibraryWaits{});
  EXPECT_FALSE(device_table(true, true).rows.empty());
  s.stream->close();
}

}  // namespace
