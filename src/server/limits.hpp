#pragma once
// What a connection may cost the server: deadlines for the slow parts of the
// two protocols, the connection caps, and the memory shared by all messages
// that are still being reassembled. The defaults are the documented ones;
// tests shorten the deadlines.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace vk {

struct ServerLimits {
  /// A WebSocket handshake must be complete this long after the connection
  /// was accepted.
  std::chrono::milliseconds handshake_timeout{10000};
  /// A WebSocket message (every fragment of it, or a single frame) must be
  /// complete this long after its first byte arrived. An upgraded client may
  /// stay idle between messages as long as it likes.
  std::chrono::milliseconds message_timeout{10000};
  /// An HTTP request (request line, headers and body) must be complete this
  /// long after its first byte arrived.
  std::chrono::milliseconds request_timeout{10000};
  /// An HTTP connection with no request under way is closed after this long.
  std::chrono::milliseconds idle_timeout{20000};
  /// Established connections served at once (upgraded WebSocket clients,
  /// HTTP connections while a request is answered); more are closed.
  std::size_t max_connections = 128;
  /// Connections still waiting for a handshake or a request. When a new
  /// connection would exceed this, the oldest waiting one is shut down, so a
  /// crowd of slow peers cannot keep a real client out.
  std::size_t max_waiting = 128;
  /// Memory shared by all WebSocket messages under reassembly. Each
  /// connection may hold `reassembly_free_bytes` of its own beyond it; a
  /// connection whose message would take more than what is left is dropped.
  std::size_t reassembly_budget = 64u << 20;
  std::size_t reassembly_free_bytes = 64u << 10;
};

/// One connection's current deadline on the steady clock; reads on that
/// connection fail once it has passed. Used by the connection's handler
/// thread only.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  void clear() { at_.reset(); }
  void set_after(std::chrono::milliseconds d) { at_ = clock::now() + d; }
  bool active() const { return at_.has_value(); }
  /// Milliseconds left (0 once passed); only meaningful when active.
  int remaining_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - clock::now()).count();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
  }

 private:
  std::optional<clock::time_point> at_;
};

/// The reassembly memory shared by every connection of one server.
class ReassemblyBudget {
 public:
  ReassemblyBudget(std::size_t shared_bytes, std::size_t free_per_connection)
      : shared_(shared_bytes), free_(free_per_connection) {}

  /// Takes `n` bytes of the shared memory; false (nothing taken) when fewer
  /// are left.
  bool take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > shared_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n); }

  std::size_t in_use() const { return used_.load(); }
  std::size_t shared_bytes() const { return shared_; }
  std::size_t free_per_connection() const { return free_; }

 private:
  const std::size_t shared_;
  const std::size_t free_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace vk
