// Removing a user preset: the way back to a shipped preset that a save under
// its name shadowed. Only the user's presets folder is ever written.

#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"

namespace vk {

using namespace request;

namespace {

void delete_preset_op(Bridge& b, const Json& msg, const Reply& reply) {
  const std::string name = as_name(required(msg, "name"));
  const bool shipped = b.commit([&](const RackLock& lock, Publication& pub) {
    const bool remains = b.delete_preset(lock, name);
    pub.broadcast(b.presets_frame());
    return remains;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"name", clean_preset_name(name)}, {"shipped", shipped}});
}

}  // namespace

void add_preset_delete_ops(OpTable& t) { t.add({"delete_preset", {{"name"}}, delete_preset_op}); }

}  // namespace vk
