// The pedal board: listing the slots and what can go into them, loading and
// unloading a slot, slot and plug-in parameters, and the plug-in's own editor.

#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/thread_name.hpp"
#include "engine/pedal_host.hpp"
#include "server/bridge.hpp"
#include "server/op_table.hpp"
#include "server/request.hpp"

namespace vk {

namespace {

constexpr const char* kNote =
    "The built-in pedals need nothing installed: they come with the program. Loading your own "
    "\".vst3\" or \".clap\" files also works and is optional.";

constexpr const char* kEditorNote =
    "opened as its own desktop window; a VST3 editor cannot be drawn inside a web page";

int slot_of(const Json& msg) {
  const int slot = request::int_of(request::required(msg, "slot"));
  if (slot < 0 || slot >= VstRack::DEFAULT_SLOTS)
    throw IndexError("slot " + std::to_string(slot) + " is out of range (0 to " +
                     std::to_string(VstRack::DEFAULT_SLOTS - 1) + ")");
  return slot;
}

std::vector<std::string> scan_dirs(Bridge& b) {
  std::vector<std::string> dirs;
  const Json list = b.settings().get("vst_dirs", Json::array());
  if (list.is_array())
    for (const auto& d : list)
      if (d.is_string() && !d.get<std::string>().empty()) dirs.push_back(d.get<std::string>());
  return dirs;
}

/// The listing; the caller holds the rack lock.
Json listing(Bridge& b, const RackLock&) {
  Json l = Json::object();
  l["slots"] = b.chain().vst().panels();
  l["backends"] = backends();
  l["builtin"] = builtin_catalog();
  l["available"] = scan_plugins(scan_dirs(b));
  l["note"] = kNote;
  return l;
}

Json vst_frame(Bridge& b, const RackLock& lock) { return request::with_type("vst", listing(b, lock)); }

void vst_op(Bridge& b, const Json&, const Reply& reply) {
  reply(b.commit([&](const RackLock& lock, Publication&) { return vst_frame(b, lock); }));
}

void load_op(Bridge& b, const Json& msg, const Reply& reply) {
  const int slot = slot_of(msg);
  const std::string path = request::as_name(request::required(msg, "path"));
  const Json panel = b.commit([&](const RackLock& lock, Publication& pub) {
    Json p = b.chain().vst().slot(slot).load(path);
    pub.broadcast(vst_frame(b, lock));
    return p;
  });
  Json r = {{"type", "ok"}, {"op", "vst_load"}};
  r.update(panel);
  reply(r);
}

void unload_op(Bridge& b, const Json& msg, const Reply& reply) {
  const int slot = slot_of(msg);
  b.commit([&](const RackLock& lock, Publication& pub) {
    b.chain().vst().slot(slot).unload();
    pub.broadcast(vst_frame(b, lock));
  });
  reply(b.commit([&](const RackLock& lock, Publication&) { return vst_frame(b, lock); }));
}

void param_op(Bridge& b, const Json& msg, const Reply& reply) {
  const int slot = slot_of(msg);
  const std::string param = request::as_name(request::required(msg, "param"));
  const Json& value = request::required(msg, "value");
  const Json landed = b.commit([&](const RackLock& lock, Publication& pub) {
    VstSlot& s = b.chain().vst().slot(slot);
    Json v = s.spec().index_of(param) >= 0 ? s.set(param, value) : s.set_plugin_param(param, value);
    pub.broadcast(vst_frame(b, lock));
    return v;
  });
  reply({{"type", "ok"}, {"op", "vst_param"}, {"slot", slot}, {"param", param}, {"value", landed}});
}

// The window is opened under the rack lock (it returns at once, and no
// unload can free the plug-in while it opens); waiting for it to close runs
// on a thread of its own, which lives until the window is closed (by the user
// or with its plug-in) and never holds up the requesting connection.
void editor_op(Bridge& b, const Json& msg, const Reply& reply) {
  const int slot = slot_of(msg);
  auto window = b.commit([&](const RackLock&, Publication&) {
    VstSlot& s = b.chain().vst().slot(slot);
    const std::string which = "slot " + std::to_string(slot) + " has no openable editor ";
    if (!s.loaded()) throw RuntimeError(which + "(no plugin loaded)");
    if (!s.has_editor()) throw RuntimeError(which + "(the backend does not expose one)");
    return std::make_shared<VstSlot::EditorWindow>(s.show_editor());
  });
  std::thread([window, slot] {
    set_current_thread_name("vst-editor-" + std::to_string(slot));
    window->wait_closed();
  }).detach();
  reply({{"type", "ok"},
         {"op", "vst_editor"},
         {"slot", slot},
         {"opened", true},
         {"embedded", false},
         {"note", kEditorNote}});
}

}  // namespace

void add_plugin_ops(OpTable& t) {
  t.add({"vst", {}, vst_op});
  t.add({"vst_load", {{"slot"}, {"path"}}, load_op});
  t.add({"vst_unload", {{"slot"}}, unload_op});
  t.add({"vst_param", {{"slot"}, {"param"}, {"value"}}, param_op});
  t.add({"vst_editor", {{"slot"}}, editor_op});
}

}  // namespace vk
