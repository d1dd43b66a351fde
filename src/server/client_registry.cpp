/*
 * Keeps the list of connected clients and sends frames to all of them in one agreed order. A
 * publisher holds the turn while it queues frames, and connections that refuse one are removed
 * afterwards. The list has its own lock, held only for short list operations and not while
 * queueing.
 */
#include "server/client_registry.hpp"

#include <algorithm>

#include "server/ws_conn.hpp"
#include "server/ws_frame.hpp"

namespace vk {

void ClientRegistry::add(const std::shared_ptr<WSConn>& conn) {
  std::lock_guard<std::mutex> g(lock_);
  clients_.push_back(conn);
  count_.store(clients_.size());
}

void ClientRegistry::remove(const std::shared_ptr<WSConn>& conn) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find(clients_.begin(), clients_.end(), conn);
  if (it != clients_.end()) clients_.erase(it);
  // Stored under the lock, so the count follows the list in order.
  count_.store(clients_.size());
}

std::vector<std::shared_ptr<WSConn>> ClientRegistry::clients() const {
  std::lock_guard<std::mutex> g(lock_);
  // Returns a copy, so callers can walk it without the lock.
  return clients_;
}

int ClientRegistry::publish(Publication pub, Turn& turn) {
  if (pub.joining) {
    // Joins before the targets are collected, so the newcomer gets its greeting first and then
    // this publication's frames.
    add(pub.joining);
    for (const Json& f : pub.greeting) pub.joining->send(f);
  }
  // Queue on every connection while holding the turn (this fixes the order),
  // then wake the writers after giving the turn up.
  std::vector<WSConn*> to_wake;
  std::vector<std::shared_ptr<WSConn>> dead;
  int reached = 0;
  // These shared pointers also keep the raw pointers in to_wake valid until the writers are woken.
  const auto targets = pub.frames.empty() ? std::vector<std::shared_ptr<WSConn>>() : clients();
  for (const Json& frame : pub.frames) {
    // Encoded once per frame; the connections share the bytes.
    const auto bytes = std::make_shared<const std::string>(encode_frame(dump_json(frame), OP_TEXT));
    // Restarted for each frame, so the result counts the last frame only.
    reached = 0;
    for (const auto& c : targets) {
      if (std::find(dead.begin(), dead.end(), c) != dead.end()) continue;
      bool needs_wake = false;
      if (c->enqueue(bytes, needs_wake)) {
        ++reached;
        if (needs_wake && std::find(to_wake.begin(), to_wake.end(), c.get()) == to_wake.end())
          to_wake.push_back(c.get());
      } else {
        dead.push_back(c);
      }
    }
  }
  if (turn.owns_lock()) turn.unlock();
  for (WSConn* c : to_wake) c->wake();
  for (const auto& c : dead) remove(c);
  return reached;
}

int ClientRegistry::broadcast(const Json& frame) {
  Publication pub;
  pub.broadcast(frame);
  Turn t = turn();
  return publish(std::move(pub), t);
}

}  // namespace vk
