// The manual key controls that override the adaptive layer: pin a key, swap
// major and minor, and automatic key on or off. Each broadcasts the state
// frame (its "adaptive" flag) and replies with what the rack now holds.

#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"
#include "server/song_desk.hpp"

namespace vk {

using namespace request;

namespace {

// The bridge lock orders these against the other operations; the layer's own
// lock is taken inside it.
template <class Change>
void key_op(Bridge& b, const Json& msg, const Reply& reply, Change change) {
  const auto [key, scale] = b.commit([&](const RackLock& lock, Publication& pub) {
    auto held = change(b.songs().adaptive());
    pub.broadcast(b.state_frame(lock));
    return held;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"key", key}, {"scale", scale}});
}

void key_manual_op(Bridge& b, const Json& msg, const Reply& reply) {
  const std::string key = as_name(required(msg, "key"));
  auto mode_it = msg.find("mode");
  const std::string mode = mode_it != msg.end() && !mode_it->is_null() ? as_name(*mode_it) : "major";
  key_op(b, msg, reply, [&](AdaptiveLayer& layer) { return layer.set_manual_key(key, mode); });
}

void key_swap_op(Bridge& b, const Json& msg, const Reply& reply) {
  key_op(b, msg, reply, [](AdaptiveLayer& layer) { return layer.swap_mode(); });
}

void key_auto_op(Bridge& b, const Json& msg, const Reply& reply) {
  auto it = msg.find("on");
  const bool on = it == msg.end() || truthy(*it);
  const bool now = b.commit([&](const RackLock& lock, Publication& pub) {
    const bool landed = b.songs().adaptive().set_auto(on);
    pub.broadcast(b.state_frame(lock));
    return landed;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"on", now}});
}

}  // namespace

void add_key_ops(OpTable& t) {
  t.add({"key_manual", {{"key"}, {"mode", false}}, key_manual_op});
  t.add({"key_swap", {}, key_swap_op});
  t.add({"key_auto", {{"on", false}}, key_auto_op});
}

}  // namespace vk
