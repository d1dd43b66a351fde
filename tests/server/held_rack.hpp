#pragma once
// An operation that holds the rack lock until the test lets it go: it enters
// a commit, says so, waits, then runs `then` under the same lock. Lets a test
// send another client's request while the rack is held.

#include <functional>
#include <future>
#include <memory>

#include "server/bridge.hpp"

namespace vk::test {

class HeldRack {
 public:
  /// Registers `name` on `bridge`; its reply is {"type": "ok", "op": name}.
  HeldRack(Bridge& bridge, const std::string& name, std::function<void(Bridge&, const RackLock&)> then = {})
      : then_(std::move(then)) {
    bridge.add_op(name, [this, name](Bridge& b, const Json&, const Reply& reply) {
      b.commit([&](const RackLock& lock, Publication&) {
        entered_.set_value();
        released_.wait();
        if (then_) then_(b, lock);
      });
      reply(Json{{"type", "ok"}, {"op", name}});
    });
  }
  /// Lets a held operation go on, if the test has not already.
  ~HeldRack() { release(); }

  /// Waits until the operation holds the rack lock; false after 5 s.
  bool wait_entered() {
    return entered_future_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  void release() {
    if (!released_once_) {
      released_once_ = true;
      release_.set_value();
    }
  }

 private:
  std::function<void(Bridge&, const RackLock&)> then_;
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
};

}  // namespace vk::test
