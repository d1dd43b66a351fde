// Operations on the rack's parameters, presets and microphone switch, and the
// frames a client reads.

#include <filesystem>

#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"

namespace vk {

using namespace request;

namespace {

// Required fields are read before the commit, so an incomplete request fails without taking the
// lock. Effect and param are echoed as the client sent them, while the value is the one apply()
// returned, so both broadcast and reply show what the rack holds.
void set_op(Bridge& b, const Json& msg, const Reply& reply) {
  const Json& effect = effect_field(msg, false);
  const std::string unit = as_name(effect);
  const Json& param = required(msg, "param");
  const Json& value = required(msg, "value");
  const Json landed = b.commit([&](const RackLock& lock, Publication& pub) {
    Json v = b.apply(lock, unit, as_name(param), value);
    pub.broadcast(Json{{"type", "param"}, {"effect", effect}, {"param", param}, {"value", v}});
    return v;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"effect", effect}, {"param", param}, {"value", landed}});
}

// Sets the bypass when "value" is present and toggles it otherwise. With the unit currently active
// and no "value", the stored false is inverted and true is applied.
void bypass_op(Bridge& b, const Json& msg, const Reply& reply) {
  const Json& effect = effect_field(msg, true);
  const std::string unit = as_name(effect);
  const Json landed = b.commit([&](const RackLock& lock, Publication& pub) {
    auto it = msg.find("value");
    // The current state must be read inside the commit: read earlier, two toggles could both see
    // the same state and the second would have no effect.
    const bool v = it != msg.end() ? truthy(*it) : !truthy(b.chain().get(unit, "bypass"));
    Json now = b.apply(lock, unit, "bypass", v);
    pub.broadcast(Json{{"type", "param"}, {"effect", effect}, {"param", "bypass"}, {"value", now}});
    return now;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"effect", effect}, {"value", landed}});
}

// Broadcasts the full state frame instead of one frame per parameter; the reply only confirms the
// name.
void preset_op(Bridge& b, const Json& msg, const Reply& reply) {
  const std::string name = as_name(required(msg, "name"));
  b.commit([&](const RackLock& lock, Publication& pub) {
    b.load_preset(lock, name);
    pub.broadcast(b.state_frame(lock));
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"name", name}});
}

// What changes for clients is the list of presets, so that frame is broadcast and not the rack
// state. The path is carried out of the commit for the reply.
void save_preset_op(Bridge& b, const Json& msg, const Reply& reply) {
  const std::string name = as_name(required(msg, "name"));
  const std::filesystem::path path = b.commit([&](const RackLock& lock, Publication& pub) {
    std::filesystem::path p = b.save_preset(lock, name);
    pub.broadcast(b.presets_frame());
    return p;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"path", path.string()}});
}

// Toggles when "on" is missing, reading the current state under the lock as bypass does. A given
// value is handed to the bridge unconverted, and its returned bool is what clients see.
void mics_op(Bridge& b, const Json& msg, const Reply& reply) {
  const bool on = b.commit([&](const RackLock& lock, Publication& pub) {
    auto it = msg.find("on");
    const bool now = b.set_mics(lock, it != msg.end() ? *it : Json(!b.mics_on()));
    pub.broadcast(Json{{"type", "mics"}, {"on", now}});
    return now;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"on", on}});
}

}  // namespace

void add_rack_ops(OpTable& t) {
  // Two frames answer one request. Only the first carries the request's id; the meters go out
  // plain, so a client matching replies by id sees a single answer.
  t.add({"hello", {}, [](Bridge& b, const Json&, const Reply& reply) {
           reply(b.state_frame());
           reply.plain(b.meter_frame());
         }});
  t.add({"get_state", {}, [](Bridge& b, const Json&, const Reply& reply) { reply(b.state_frame()); }});
  // "effect" may stand in for "unit" in the field check. Both names below share one handler, and
  // the reply's "op" repeats whichever the client used.
  const std::vector<OpField> set_fields = {{"unit", true, "effect"}, {"param"}, {"value"}};
  t.add({"set", set_fields, set_op});
  t.add({"set_param", set_fields, set_op});
  // "value" has to stay optional here, because its absence is what requests a toggle.
  t.add({"bypass", {{"unit", true, "effect"}, {"value", false}}, bypass_op});
  t.add({"preset", {{"name"}}, preset_op});
  t.add({"save_preset", {{"name"}}, save_preset_op});
  // The lists are fetched by separate bridge calls with no commit around them.
  t.add({"presets", {}, [](Bridge& b, const Json&, const Reply& reply) {
           reply(Json{{"type", "presets"},
                      {"presets", b.preset_names()},
                      {"catalog", b.preset_catalog()},
                      {"preset", b.preset_name()},
                      {"shipped", b.shipped_presets()},
                      {"user", b.user_presets()}});
         }});
  t.add({"meters", {}, [](Bridge& b, const Json&, const Reply& reply) { reply(b.meter_frame()); }});
  t.add({"mics", {{"on", false}}, mics_op});
}

}  // namespace vk
