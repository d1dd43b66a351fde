// Takes: recording the live output from the page, and the list of takes.

#include <exception>

#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"
#include "server/take_desk.hpp"

namespace vk {

namespace {

void record_op(Bridge& b, const Json& msg, const Reply& reply) {
  auto name_it = msg.find("name");
  const std::string name = name_it != msg.end() && name_it->is_string() ? name_it->get<std::string>() : "";
  std::exception_ptr failure;
  const Json frame = b.commit([&](const RackLock& lock, Publication& pub) {
    TakeDesk& takes = b.takes();
    auto on_it = msg.find("on");
    const bool on = on_it != msg.end() ? truthy(*on_it) : !takes.recording(lock);
    Json f = on ? takes.start(lock, name) : takes.stop(lock, failure);
    // A take the desk ended before goes out first.
    takes.flush(lock, pub);
    pub.broadcast(f);
    return f;
  });
  // One direct reply: the take frame, or the writer's failure as the error frame.
  if (failure) std::rethrow_exception(failure);
  reply(frame);
}

}  // namespace

void add_take_ops(OpTable& t) {
  t.add({"record", {{"on", false}, {"name", false}}, record_op});
  t.add({"takes", {}, [](Bridge& b, const Json&, const Reply& reply) { reply(b.takes().list()); }});
}

}  // namespace vk
