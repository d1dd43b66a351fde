/*
 * Keeps operations in one vector, searched in order by name. Adding goes through the same lookup,
 * so names stay unique and a search has at most one match; the standard table is built by running
 * each concern's registration in turn. A request's fields are checked by presence alone, so a null
 * value passes here. Answers leave through one of two callbacks, chosen by how the request's id
 * must be printed.
 */
#include "server/op_table.hpp"

#include "base/error.hpp"
#include "base/repr.hpp"
#include "server/bridge.hpp"
#include "server/id_echo.hpp"

namespace vk {

void Reply::operator()(Json frame) const {
  if (raw_id_ && send_text_) return send_text_(with_raw_id(std::move(frame), *raw_id_));
  if (!id_.is_null()) frame["id"] = id_;
  send_(frame);
}

void OpTable::add(OpEntry entry) {
  if (!entry.run) throw ValueError("operation " + quote_literal(entry.name) + " has no handler");
  if (find(entry.name)) throw ValueError("operation " + quote_literal(entry.name) + " already exists");
  entries_.push_back(std::move(entry));
}

// The pointer aims into the vector, so a later add() may reallocate and leave it dangling.
const OpEntry* OpTable::find(const std::string& name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<std::string> OpTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

void check_fields(const OpEntry& entry, const Json& msg) {
  for (const OpField& f : entry.fields) {
    if (!f.required || msg.contains(f.name)) continue;
    if (!f.either.empty() && msg.contains(f.either)) continue;
    throw KeyError(f.name);
  }
}

OpTable standard_ops() {
  OpTable t;
  add_rack_ops(t);
  add_probe_ops(t);
  add_live_ops(t);
  add_take_ops(t);
  add_plugin_ops(t);
  add_song_ops(t);
  add_key_ops(t);
  add_diagnostics_ops(t);
  add_preset_delete_ops(t);
  return t;
}

}  // namespace vk
