// The song feed: what push refuses, the bound and the drop count, order,
// failures recorded and passed over, events, the no-allocation audio side and
// the start/stop rule that never lets two workers run.

#include "song/songfeed.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "alloc_counter.hpp"
#include "base/error.hpp"

namespace vk {
namespace {

using namespace std::chrono_literals;

// An analyser that records the first sample of every block it is given. A
// negative first sample fails the step; a multiple of 1000 (not 0) yields a
// key. The gate, when closed, holds the worker inside its step.
class Probe : public SongSense {
 public:
  Probe() { seen_.reserve(8192); }
  std::pair<std::optional<KeyEstimate>, std::optional<TempoEstimate>> step(std::span<const float> block,
                                                                           bool) override {
    const int now = ++inside_;
    for (int m = max_inside_.load(); now > m && !max_inside_.compare_exchange_weak(m, now);) {
    }
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mutex_);
    thread_name_ = name;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    std::this_thread::sleep_for(hold_);
    lock.lock();
    const float v = block[0];
    seen_.push_back(v);
    --inside_;
    if (v < 0) throw RuntimeError("bad block " + std::to_string(static_cast<int>(v)));
    if (v > 0 && static_cast<int>(v) % 1000 == 0) {
      KeyEstimate k;
      k.tonic = "D";
      k.mode = "minor";
      return {k, std::nullopt};
    }
    return {};
  }
  void close() {
    std::lock_guard l(mutex_);
    open_ = false;
    entered_ = false;
  }
  void open() {
    std::lock_guard l(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_; });
  }
  std::vector<float> seen() {
    std::lock_guard l(mutex_);
    return seen_;
  }
  std::string thread_name() {
    std::lock_guard l(mutex_);
    return thread_name_;
  }
  std::chrono::milliseconds hold_{0};
  std::atomic<int> max_inside_{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true, entered_ = false;
  std::vector<float> seen_;
  std::string thread_name_;
  std::atomic<int> inside_{0};
};

// Waits for the worker (a bound for a hung feed, not a speed check).
template <typename F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::vector<float> block_of(float first) {
  std::vector<float> b(128, 0.0f);
  b[0] = first;
  return b;
}

TEST(SongFeed, RefusesWhenNotStartedOffOrEmpty) {
  auto probe = std::make_shared<Probe>();
  SongFeed idle(probe);
  const std::vector<float> b = block_of(1.0f);
  EXPECT_FALSE(idle.push(b));
  EXPECT_EQ(
      idle.status().dump(),
      R"({"kind":"source","running":false,"queued":0,"pushed_blocks":0,"analysed_hops":0,"dropped":0,"error":""})");
  for (const char* kind : {"off", "radio"}) {
    SongFeed off(probe, kind);
    off.start();
    EXPECT_EQ(off.kind(), "off");
    EXPECT_FALSE(off.push(b)) << kind;
    EXPECT_EQ(off.pushed_blocks(), 0u);
    EXPECT_EQ(off.dropped(), 0u);
  }
  SongFeed feed(probe, "loopback");
  feed.start();
  EXPECT_FALSE(feed.push({}));
  EXPECT_EQ(feed.pushed_blocks(), 0u);
  EXPECT_EQ(feed.dropped(), 0u);
  EXPECT_TRUE(feed.push(b));
  feed.stop();
  EXPECT_FALSE(feed.push(b));
  EXPECT_FALSE(feed.status()["running"].get<bool>());
}

// Block 0 holds the worker in its step; 1..4096 fill the queue; the next is
// the one dropped. Every queued block is analysed, in order, once released,
// and not one push allocated.
TEST(SongFeed, DropsTheNewestWhenFullAndAnalysesTheRestInOrder) {
  ASSERT_TRUE(test::AllocCounter::linked());
  auto probe = std::make_shared<Probe>();
  probe->close();
  SongFeed feed(probe);
  feed.start();
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i <= 4097; ++i) blocks.push_back(block_of(static_cast<float>(i)));
  ASSERT_TRUE(feed.push(blocks[0]));
  ASSERT_TRUE(probe->wait_entered());
  test::AllocCounter allocs;
  allocs.start();
  int accepted = 0;
  for (int i = 1; i <= 4096; ++i) accepted += feed.push(blocks[i]) ? 1 : 0;
  const bool last = feed.push(blocks[4097]);
  EXPECT_EQ(allocs.stop(), 0);
  EXPECT_EQ(accepted, 4096);
  EXPECT_FALSE(last);
  EXPECT_EQ(feed.dropped(), 1u);
  EXPECT_EQ(feed.queued(), 4096u);
  EXPECT_EQ(feed.status()["pushed_blocks"], 4097);
  probe->open();
  ASSERT_TRUE(eventually([&] { return probe->seen().size() == 4097; }));
  const std::vector<float> seen = probe->seen();
  for (int i = 0; i <= 4096; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], static_cast<float>(i));
  EXPECT_EQ(feed.analysed_hops(), 4u);  // 1000, 2000, 3000, 4000
  EXPECT_EQ(feed.queued(), 0u);
  EXPECT_EQ(probe->thread_name(), "songfeed");
}

TEST(SongFeed, AFailingStepIsRecordedAndTheNextAnalysed) {
  auto probe = std::make_shared<Probe>();
  int events = 0;
  SongFeed feed(probe, "source", [&](const KeyEstimate& k, const std::optional<TempoEstimate>& t) {
    ++events;
    EXPECT_EQ(k.tonic, "D");
    EXPECT_FALSE(t.has_value());
    throw std::runtime_error("listener failed");  // ignored
  });
  feed.start();
  for (float v : {1.0f, -7.0f, 1000.0f, 3.0f, 2000.0f}) ASSERT_TRUE(feed.push(block_of(v)));
  ASSERT_TRUE(eventually([&] { return probe->seen().size() == 5; }));
  feed.stop();
  EXPECT_EQ(probe->seen(), (std::vector<float>{1.0f, -7.0f, 1000.0f, 3.0f, 2000.0f}));
  EXPECT_EQ(feed.error(), "RuntimeError: bad block -7");
  EXPECT_EQ(feed.status()["error"], "RuntimeError: bad block -7");
  EXPECT_EQ(feed.analysed_hops(), 2u);
  EXPECT_EQ(events, 2);
}

TEST(SongFeed, ANewAnalyserTakesOverAtTheNextBlock) {
  auto first = std::make_shared<Probe>(), second = std::make_shared<Probe>();
  SongFeed feed(first);
  feed.start();
  ASSERT_TRUE(feed.push(block_of(1.0f)));
  ASSERT_TRUE(eventually([&] { return first->seen().size() == 1; }));
  feed.set_analyser(second);
  ASSERT_TRUE(feed.push(block_of(2.0f)));
  ASSERT_TRUE(eventually([&] { return second->seen().size() == 1; }));
  EXPECT_EQ(first->seen(), std::vector<float>{1.0f});
  EXPECT_EQ(second->seen(), std::vector<float>{2.0f});
}

// A stop that gives up on a worker busy in a long step, then a start at once:
// the old worker finishes its step and leaves before a new one begins. Blocks
// queued while stopped are analysed after the start.
TEST(SongFeed, StopThenStartNeverRunsTwoWorkers) {
  auto probe = std::make_shared<Probe>();
  probe->hold_ = 150ms;
  SongFeed feed(probe);
  for (int round = 0; round < 3; ++round) {
    feed.start();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed.push(block_of(static_cast<float>(round * 10 + i))));
    ASSERT_TRUE(eventually([&] { return !probe->seen().empty() || probe->max_inside_ > 0; }));
    feed.stop(0.001);
    EXPECT_FALSE(feed.running());
  }
  feed.start();
  ASSERT_TRUE(eventually([&] { return probe->seen().size() == 9; }));
  EXPECT_EQ(probe->max_inside_.load(), 1);
  EXPECT_EQ(probe->seen(), (std::vector<float>{0, 1, 2, 10, 11, 12, 20, 21, 22}));
  EXPECT_TRUE(feed.status()["running"].get<bool>());
}

}  // namespace
}  // namespace vk
