#pragma once
// PortAudio's waiting entry points behind gates, for tests of a driver that
// does not answer. Installed with `GatedCalls::install`, every call of the
// audio layer's call table (audio/pa_calls.hpp) passes its entry's gate and
// then runs `next` (PortAudio's own, or fakes); a closed gate holds the call
// until the test opens it. Each entry counts the calls that entered and
// returned, and `most_inside` how many were inside any entry at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/library_worker.hpp"
#include "audio/pa_calls.hpp"

namespace vk::test {

class GatedCalls {
 public:
  enum Entry { kInitialize, kTerminate, kOpen, kStart, kAbort, kClose, kFormat, kEntries };

  static GatedCalls& get() {
    static GatedCalls g;
    return g;
  }

  /// Routes the audio layer through the gates, all open, counts cleared.
  void install(const PaCalls& next) {
    std::lock_guard<std::mutex> lock(m_);
    next_ = next;
    for (int e = 0; e < kEntries; ++e) {
      closed_[e] = false;
      entered_[e] = returned_[e] = 0;
    }
    inside_ = most_inside_ = 0;
    PaCalls t;
    t.initialize = [] { return get().pass(kInitialize, [](const PaCalls& c) { return c.initialize(); }); };
    t.terminate = [] { return get().pass(kTerminate, [](const PaCalls& c) { return c.terminate(); }); };
    t.open_stream = [](PaStream** s, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
                       unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb, void* user) {
      return get().pass(
          kOpen, [&](const PaCalls& c) { return c.open_stream(s, in, out, rate, frames, flags, cb, user); });
    };
    t.start_stream = [](PaStream* s) {
      return get().pass(kStart, [&](const PaCalls& c) { return c.start_stream(s); });
    };
    t.abort_stream = [](PaStream* s) {
      return get().pass(kAbort, [&](const PaCalls& c) { return c.abort_stream(s); });
    };
    t.close_stream = [](PaStream* s) {
      return get().pass(kClose, [&](const PaCalls& c) { return c.close_stream(s); });
    };
    t.is_format_supported = [](const PaStreamParameters* in, const PaStreamParameters* out, double rate) {
      return get().pass(kFormat, [&](const PaCalls& c) { return c.is_format_supported(in, out, rate); });
    };
    set_pa_calls(t);
  }

  /// Back to PortAudio's own calls, once every held call has returned.
  void uninstall() {
    open_all();
    EXPECT_TRUE(settled()) << "a gated call never returned";
    set_pa_calls(portaudio_calls());
  }

  void close_gate(Entry e) {
    std::lock_guard<std::mutex> lock(m_);
    closed_[e] = true;
  }
  void open_all() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& c : closed_) c = false;
    changed_.notify_all();
  }

  int entered(Entry e) {
    std::lock_guard<std::mutex> lock(m_);
    return entered_[e];
  }
  int returned(Entry e) {
    std::lock_guard<std::mutex> lock(m_);
    return returned_[e];
  }
  /// Whether a call of `e` is held at its gate right now.
  bool held(Entry e) {
    std::lock_guard<std::mutex> lock(m_);
    return closed_[e] && entered_[e] > returned_[e];
  }
  /// The most calls that were inside the entry points at one time.
  int most_inside() {
    std::lock_guard<std::mutex> lock(m_);
    return most_inside_;
  }

  /// Waits until `e` has returned `n` calls (a generous limit: a stuck test
  /// fails instead of hanging).
  bool wait_returned(Entry e, int n) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return returned_[e] >= n; });
  }
  /// Waits until a call of `e` is held at its gate.
  bool wait_held(Entry e) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_[e] > returned_[e]; });
  }
  /// Waits until no call is inside and the library worker has nothing left.
  bool settled() {
    {
      std::unique_lock<std::mutex> lock(m_);
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ == 0; })) return false;
    }
    for (int i = 0; i < 6000 && !library_idle(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return library_idle();
  }

 private:
  template <class Call>
  PaError pass(Entry e, Call&& call) {
    PaCalls next;
    {
      std::unique_lock<std::mutex> lock(m_);
      ++entered_[e];
      if (++inside_ > most_inside_) most_inside_ = inside_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !closed_[e]; });
      next = next_;
    }
    const PaError err = call(next);
    std::lock_guard<std::mutex> lock(m_);
    ++returned_[e];
    --inside_;
    changed_.notify_all();
    return err;
  }

  std::mutex m_;
  std::condition_variable changed_;
  PaCalls next_;
  bool closed_[kEntries] = {};
  int entered_[kEntries] = {};
  int returned_[kEntries] = {};
  int inside_ = 0;
  int most_inside_ = 0;
};

}  // namespace vk::test
