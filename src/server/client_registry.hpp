#pragma once
// The connected WebSocket clients and the broadcast turn. Sessions register
// and unregister here; a broadcast copies the list under the registry's lock
// and writes outside it. The turn orders broadcasts: taken before the rack
// lock is released after a change, it makes every client receive the
// broadcasts in the order the changes landed.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json.hpp"

namespace vk {

class WSConn;

/// What a committed change publishes once its turn has come.
struct Publication {
  /// A client that joins at this point: registered, then handed `greeting`
  /// alone before any frame broadcast after it.
  std::shared_ptr<WSConn> joining;
  std::vector<Json> greeting;
  /// Frames written to every client (the joining one too), in order.
  std::vector<Json> frames;

  void broadcast(Json frame) { frames.push_back(std::move(frame)); }
};

class ClientRegistry {
 public:
  /// The right to write the next broadcast. Blocks until the previous
  /// holder gave it up; never held while waiting for anything else.
  using Turn = std::unique_lock<std::mutex>;

  /// Registers a client (after its handshake).
  void add(const std::shared_ptr<WSConn>& conn);
  /// Unregisters a client if it is still listed.
  void remove(const std::shared_ptr<WSConn>& conn);
  /// A copy of the client list.
  std::vector<std::shared_ptr<WSConn>> clients() const;
  /// Number of connected clients, read without the lock.
  std::size_t count() const { return count_.load(); }

  /// Takes the next broadcast turn.
  Turn turn() { return Turn(turn_); }
  /// Carries out a publication with a turn already taken; the turn is given
  /// up once every frame is queued on every connection. Clients whose queue
  /// refused a frame are dropped. Returns the clients the last frame reached.
  int publish(Publication pub, Turn& turn);
  /// Encodes one frame and writes it to every client in its turn.
  int broadcast(const Json& frame);

 private:
  mutable std::mutex lock_;  // the list only; nothing else is taken while held
  std::mutex turn_;
  std::vector<std::shared_ptr<WSConn>> clients_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace vk
