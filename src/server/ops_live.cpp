// Operations of the master switch and the device drawer.

#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"

namespace vk {

using namespace request;

namespace {

// Leaving out "on" means switch on, not toggle. The reply carries what the bridge returned, which
// need not equal what was asked for.
void master_op(Bridge& b, const Json& msg, const Reply& reply) {
  auto it = msg.find("on");
  const bool on = it == msg.end() || truthy(*it);
  const bool running = b.commit([&](const RackLock& lock, Publication& pub) {
    const bool now = b.master(lock, pub, on);
    // Built after the switch and under the same lock, so the frame shows its result.
    pub.broadcast(b.state_frame(lock));
    return now;
  });
  reply(Json{{"type", "ok"}, {"op", msg.at("op")}, {"running", running}});
}

// Copies over only the fields the request names; the rest keep the defaults of the selection. The
// bridge is called directly, without a commit around it.
void select_devices_op(Bridge& b, const Json& msg, const Reply& reply) {
  DeviceSelection c;
  auto in = msg.find("input"), out = msg.find("output");
  if (in != msg.end()) c.input = device_of(*in);
  if (out != msg.end()) c.output = device_of(*out);
  // Goes by presence, not value: naming either device is enough to set it.
  c.devices_given = in != msg.end() || out != msg.end();
  // A falsy rate becomes nullopt and never reaches int_of, whereas a block size is always
  // converted.
  if (auto sr = msg.find("samplerate"); sr != msg.end())
    c.samplerate = truthy(*sr) ? std::optional<int>(int_of(*sr)) : std::nullopt;
  if (auto bs = msg.find("blocksize"); bs != msg.end()) c.blocksize = int_of(*bs);
  c.save = true;
  reply(with_type("devices", b.select_devices(c)));
}

}  // namespace

void add_live_ops(OpTable& t) {
  t.add({"master", {{"on", false}}, master_op});
  t.add({"devices", {{"rescan", false}}, [](Bridge& b, const Json& msg, const Reply& reply) {
           auto it = msg.find("rescan");
           reply(with_type("devices", b.devices(it != msg.end() && truthy(*it))));
         }});
  t.add({"select_devices",
         {{"input", false}, {"output", false}, {"samplerate", false}, {"blocksize", false}},
         select_devices_op});
  t.add({"samplerates", {}, [](Bridge& b, const Json&, const Reply& reply) {
           reply(Json{{"type", "samplerates"}, {"rates", b.samplerate_support()}});
         }});
  // Without "seconds" the measurement is asked to run with 1.5.
  t.add({"measure_latency", {{"seconds", false}}, [](Bridge& b, const Json& msg, const Reply& reply) {
           auto it = msg.find("seconds");
           reply(with_type("latency", b.measure_latency(it != msg.end() ? float_of(*it) : 1.5)));
         }});
}

}  // namespace vk
