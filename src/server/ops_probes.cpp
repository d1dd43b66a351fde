// Probes: the liveness check and the two renders of fixed signals through the
// live chain object (refused while a stream runs).

#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"

namespace vk {

using namespace request;

void add_probe_ops(OpTable& t) {
  t.add({"render_probe", {}, [](Bridge& b, const Json&, const Reply& reply) {
           const Json r = b.commit([&](const RackLock& lock, Publication&) { return b.render_probe(lock); });
           reply(with_type("probe", r));
         }});
  t.add({"ping", {}, [](Bridge&, const Json&, const Reply& reply) { reply(Json{{"type", "pong"}}); }});
  t.add({"inject_f0", {{"f0"}, {"seconds", false}}, [](Bridge& b, const Json& msg, const Reply& reply) {
           const double f0 = float_of(required(msg, "f0"));
           auto s = msg.find("seconds");
           const double seconds = s != msg.end() ? float_of(*s) : 0.45;
           const Json r =
               b.commit([&](const RackLock& lock, Publication&) { return b.inject_tone(lock, f0, seconds); });
           reply(with_type("pitch", r));
         }});
}

}  // namespace vk
