#pragma once
// A value written by one thread at a time and read by any without waiting
// for the writer's other work: each write publishes a whole new copy.

#include <atomic>
#include <memory>
#include <utility>

namespace vk {

template <class T>
class Published {
 public:
  explicit Published(T initial = T{}) : value_(std::make_shared<const T>(std::move(initial))) {}

  /// A copy of the value last stored.
  T get() const { return *value_.load(); }
  void set(T value) { value_.store(std::make_shared<const T>(std::move(value))); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace vk
