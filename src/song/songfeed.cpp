/*
 * Carries audio blocks from a producer thread through two lock-free rings to one worker thread,
 * which runs the analyser and then the event callback. Three flags split the control: `running_`
 * gates the producer, `stop_requested_` ends the worker's loop, and `worker_done_` says that a
 * join will not block for long. Starting and stopping happen under the mutex, which the producer
 * never takes.
 */
#include "song/songfeed.hpp"

#include <algorithm>
#include <chrono>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#endif

#include "base/error.hpp"

namespace vk {

namespace {

// "KeyError" for the project's failures, the C++ type name for the rest.
std::string failure_name(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  const char* raw = typeid(e).name();
#if defined(__GNUG__)
  int status = 0;
  // `__cxa_demangle` returns a malloc'd buffer, hence `std::free` as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return raw;
}

}  // namespace

SongFeed::SongFeed(std::shared_ptr<SongSense> analyser, std::string kind, EventCallback on_event,
                   std::size_t block_samples)
    : analyser_(std::move(analyser)),
      kind_(std::find(SOURCE_KINDS.begin(), SOURCE_KINDS.end(), kind) != SOURCE_KINDS.end() ? kind : "off"),
      off_(kind_ == "off"),
      on_event_(std::move(on_event)),
      samples_(MAX_QUEUED * std::max<std::size_t>(1, block_samples)),
      lengths_(MAX_QUEUED) {}

// `stop` may give up after its timeout, so this waits again without a limit: the worker uses the
// members until it ends, and destroying a joinable thread terminates the program.
SongFeed::~SongFeed() {
  stop();
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return worker_done_; });
  if (worker_.joinable()) worker_.join();
}

bool SongFeed::push(std::span<const float> block) noexcept {
  if (!running_.load(std::memory_order_acquire) || off_ || block.empty()) return false;
  // Both rings are checked before either is written, so a block goes in whole or not at all.
  // Either can fill first: with the default storage, 256-sample blocks exhaust the samples ring
  // after 2048 blocks.
  if (lengths_.write_available() == 0 || samples_.write_available() < block.size()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  samples_.push(block.data(), block.size());
  lengths_.push(static_cast<std::uint32_t>(block.size()));  // after the samples: see the header
  pushed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

SongFeed& SongFeed::start() {
  std::unique_lock lock(mutex_);
  if (running_.load()) return *this;
  if (worker_.joinable()) {
    // A worker from a stop that timed out: it ends once its step is done.
    wake_.wait(lock, [&] { return worker_done_; });
    worker_.join();
  }
  // Cleared only after the old worker has ended; earlier, that worker would see the flag down and
  // carry on beside the new one.
  stop_requested_.store(false);
  worker_done_ = false;
  running_.store(true, std::memory_order_release);
  worker_ = std::thread([this] { run(); });
  return *this;
}

SongFeed& SongFeed::stop(double timeout_s) {
  std::unique_lock lock(mutex_);
  stop_requested_.store(true);
  running_.store(false, std::memory_order_release);
  wake_.notify_all();
  const auto timeout = std::chrono::duration<double>(std::max(0.0, timeout_s));
  // Joining with the mutex held cannot deadlock, because the worker takes no lock after setting
  // `worker_done_`. On a timeout the thread stays joinable for `start` or the destructor to
  // collect.
  if (wake_.wait_for(lock, timeout, [&] { return worker_done_; }) && worker_.joinable()) worker_.join();
  return *this;
}

void SongFeed::set_analyser(std::shared_ptr<SongSense> analyser) { analyser_.store(std::move(analyser)); }

std::string SongFeed::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

Json SongFeed::status() const {
  Json s = Json::object();
  s["kind"] = kind_;
  s["running"] = running();
  s["queued"] = queued();
  s["pushed_blocks"] = pushed_blocks();
  s["analysed_hops"] = analysed_hops();
  s["dropped"] = dropped();
  s["error"] = error();
  return s;
}

bool SongFeed::drain_one(std::vector<float>& scratch) {
  std::uint32_t length = 0;
  if (!lengths_.pop(length)) return false;
  scratch.resize(length);
  samples_.pop(scratch.data(), length);
  // The block counts as taken even when there is no analyser; it is then discarded.
  taken_.fetch_add(1, std::memory_order_relaxed);
  // One analyser for the whole step; a replacement is picked up at the next block.
  const std::shared_ptr<SongSense> analyser = analyser_.load();
  if (!analyser) return true;
  try {
    const auto [key, tempo] = analyser->step(scratch);
    if (key) {
      hops_.fetch_add(1, std::memory_order_relaxed);
      if (on_event_) {
        try {
          on_event_(*key, tempo);
        } catch (...) {
          // a failing listener does not stop the analysis
        }
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    // Keeps the latest failure: a later successful step does not clear it.
    error_ = failure_name(e) + ": " + e.what();
  }
  return true;
}

void SongFeed::run() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "songfeed");
#endif
  std::vector<float> scratch;
  scratch.reserve(FEED_BLOCK_SAMPLES * 8);
  for (;;) {
    // Checked before each block, so a stop leaves the rest of the queue in place.
    if (stop_requested_.load(std::memory_order_acquire)) break;
    if (drain_one(scratch)) continue;
    std::unique_lock lock(mutex_);
    // `push` does not signal, so an empty queue is polled every 10 ms; only `stop` cuts the wait
    // short.
    wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop_requested_.load(); });
  }
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a thread between testing the flag and going to sleep cannot miss
    // the notification.
    worker_done_ = true;
  }
  wake_.notify_all();
}

}  // namespace vk
