// Backing tracks: loading a song, its transport, its status, and the library
// of songs the page can offer.

#include "base/error.hpp"
#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"
#include "server/song_desk.hpp"
#include "server/song_library.hpp"
#include "song/decode.hpp"

namespace vk {

using namespace request;

namespace {

Json ok_with(const Json& op, const Json& fields) {
  Json r = Json{{"type", "ok"}, {"op", op}};
  for (const auto& [k, v] : fields.items()) r[k] = v;
  return r;
}

// Decodes and analyses without the rack lock; the requester hears each stage
// as a "song_progress" frame, then the state and song broadcasts, then the reply.
void song_load_op(Bridge& b, const Json& msg, const Reply& reply) {
  const std::string path = as_name(required(msg, "path"));
  const Json info = b.songs().load(path, [&reply](const Json& frame) { reply.plain(frame); });
  reply(ok_with(msg.at("op"), info));
}

void song_transport_op(Bridge& b, const Json& msg, const Reply& reply) {
  const Json& action = required(msg, "action");
  auto value_it = msg.find("value");
  const Json value = value_it != msg.end() ? *value_it : Json(nullptr);
  const Json transport = b.commit([&](const RackLock& lock, Publication& pub) {
    Json t = b.songs().transport(lock, action, value);
    pub.broadcast(b.songs().song_frame(lock));
    return t;
  });
  reply(ok_with(msg.at("op"), transport));
}

void song_status_op(Bridge& b, const Json&, const Reply& reply) {
  const Json status = b.commit([&](const RackLock& lock, Publication&) { return b.songs().status(lock); });
  reply(with_type("song_status", status));
}

std::size_t count_of(const Json& msg, const char* field, std::size_t fallback) {
  auto it = msg.find(field);
  if (it == msg.end() || it->is_null()) return fallback;
  const int n = int_of(*it);
  if (n < 0) throw ValueError(std::string(field) + " must be 0 or more, not " + std::to_string(n));
  return static_cast<std::size_t>(n);
}

// Reads the published settings and the folders; takes no lock.
void song_library_op(Bridge& b, const Json& msg, const Reply& reply) {
  LibraryQuery q;
  q.offset = count_of(msg, "offset", 0);
  q.limit = count_of(msg, "limit", LIBRARY_PAGE_DEFAULT);
  if (auto it = msg.find("search"); it != msg.end() && !it->is_null()) q.search = as_name(*it);
  reply(song_library(song_dirs(b.settings()), q, find_executable("ffmpeg").has_value()));
}

}  // namespace

void add_song_ops(OpTable& t) {
  t.add({"song_load", {{"path"}}, song_load_op});
  t.add({"song_transport", {{"action"}, {"value", false}}, song_transport_op});
  t.add({"song_status", {}, song_status_op});
  t.add({"song_library", {{"offset", false}, {"limit", false}, {"search", false}}, song_library_op});
}

}  // namespace vk
