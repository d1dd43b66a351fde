#include "audio/library_worker.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_name.hpp"

namespace vk {

namespace {

struct Job {
  std::function<void()> call;
  std::function<void()> if_abandoned;
  bool started = false;
  bool done = false;
  bool abandoned = false;  // nobody waits for it any more
  std::exception_ptr failure;
};

// The worker's state. Allocated once and never freed: the worker may still
// be inside a driver when the program ends.
struct Worker {
  std::mutex m;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Job>> queue;
  bool running = false;  // a job is on the worker (its call or its undo)
  bool thread_started = false;
  LibraryWaits waits;

  bool idle() const { return queue.empty() && !running; }
};

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

void run_jobs() {
  set_current_thread_name("portaudio");
  Worker& w = worker();
  std::unique_lock<std::mutex> lock(w.m);
  for (;;) {
    w.changed.wait(lock, [&] { return !w.queue.empty(); });
    std::shared_ptr<Job> job = std::move(w.queue.front());
    w.queue.pop_front();
    job->started = true;
    w.running = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      job->call();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (job->abandoned && job->if_abandoned) {
      // The caller gave up on this call: what it did belongs to nobody. The
      // worker still counts as running, so nothing else reaches the library.
      lock.unlock();
      try {
        job->if_abandoned();
      } catch (...) {
      }
      lock.lock();
    }
    job->failure = failure;
    job->done = true;
    job->call = nullptr;
    job->if_abandoned = nullptr;
    w.running = false;
    w.changed.notify_all();
  }
}

// Queues `job`; the caller holds w.m.
void enqueue(Worker& w, std::shared_ptr<Job> job) {
  if (!w.thread_started) {
    std::thread(run_jobs).detach();
    w.thread_started = true;
  }
  w.queue.push_back(std::move(job));
  w.changed.notify_all();
}

std::string seconds_text(std::chrono::milliseconds wait) {
  return fmt::format("{:g}", static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

LibraryWaits library_waits() {
  Worker& w = worker();
  std::lock_guard<std::mutex> lock(w.m);
  return w.waits;
}

void set_library_waits(const LibraryWaits& waits) {
  Worker& w = worker();
  std::lock_guard<std::mutex> lock(w.m);
  w.waits = waits;
}

std::string library_silent_text(const char* doing, std::chrono::milliseconds wait) {
  return "the audio system did not answer within " + seconds_text(wait) + " s " + doing +
         "; the audio driver or audio server may be busy or stuck: try again in a moment, or "
         "restart the audio server";
}

bool run_library_call(const char* doing, LibraryCall kind, std::function<void()> call,
                      std::function<void()> if_abandoned) {
  Worker& w = worker();
  auto job = std::make_shared<Job>();
  job->call = std::move(call);
  job->if_abandoned = std::move(if_abandoned);
  std::unique_lock<std::mutex> lock(w.m);
  const bool answer = kind == LibraryCall::kAnswer;
  const std::chrono::milliseconds wait = answer ? w.waits.answer : w.waits.teardown;
  if (!answer && !w.idle()) {
    // Behind a call in flight: it runs when that one returns.
    job->abandoned = true;
    enqueue(w, std::move(job));
    return false;
  }
  enqueue(w, job);
  const bool done = w.changed.wait_for(lock, wait, [&] { return job->done; });
  if (!done) {
    if (answer && !job->started) {
      for (auto it = w.queue.begin(); it != w.queue.end(); ++it)
        if (*it == job) {
          w.queue.erase(it);
          break;
        }
    } else {
      job->abandoned = true;
    }
    if (!answer) return false;
    throw LibrarySilentError(library_silent_text(doing, wait));
  }
  if (job->failure) std::rethrow_exception(job->failure);
  return true;
}

void await_library_idle() {
  Worker& w = worker();
  std::unique_lock<std::mutex> lock(w.m);
  const std::chrono::milliseconds wait = w.waits.answer;
  if (!w.changed.wait_for(lock, wait, [&] { return w.idle(); }))
    throw LibrarySilentError(library_silent_text("(an earlier request to it has not returned yet)", wait));
}

bool library_idle() {
  Worker& w = worker();
  std::lock_guard<std::mutex> lock(w.m);
  return w.idle();
}

}  // namespace vk
