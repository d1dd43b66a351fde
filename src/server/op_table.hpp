#pragma once
// The operation table: every WebSocket operation is one entry with its name,
// its request fields and its handler. Each concern adds its entries from its
// own file (ops_*.cpp); the bridge dispatches by name and nothing else.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vk {

class Bridge;
class WSConn;

/// Direct answers to the request being handled.
class Reply {
 public:
  using Send = std::function<void(const Json&)>;
  using SendText = std::function<void(const std::string&)>;
  /// `raw_id`: the id's own text when the parsed value would not print as it
  /// was sent (a number beyond 64 bits); such a reply goes out through
  /// `send_text` with that text as its id.
  Reply(Send send, Json id, SendText send_text = {}, std::optional<std::string> raw_id = std::nullopt)
      : send_(std::move(send)),
        send_text_(std::move(send_text)),
        id_(std::move(id)),
        raw_id_(std::move(raw_id)) {}
  /// Sends a reply; the request's `id` is appended when it has one.
  void operator()(Json frame) const;
  /// Sends a frame on this connection without the request's `id`.
  void plain(const Json& frame) const { send_(frame); }

 private:
  Send send_;
  SendText send_text_;
  Json id_;  // null: the request had none
  std::optional<std::string> raw_id_;
};

/// One request field: required fields are checked, in declared order, before
/// the handler runs (KeyError naming the field). `either` names a field that
/// may stand in for this one ("effect" for "unit").
struct OpField {
  std::string name;
  bool required = true;
  std::string either;
};

/// Reads the request, acts (every change through `Bridge::commit`) and
/// replies; failures escape as `Error`.
using Op = std::function<void(Bridge&, const Json& msg, const Reply& reply)>;

struct OpEntry {
  std::string name;
  std::vector<OpField> fields;
  Op run;
};

class OpTable {
 public:
  /// Adds an entry; ValueError when the name is taken or there is no handler.
  void add(OpEntry entry);
  /// The entry of `name`, or nullptr.
  const OpEntry* find(const std::string& name) const;
  /// Names in table order.
  std::vector<std::string> names() const;
  const std::vector<OpEntry>& entries() const { return entries_; }

 private:
  std::vector<OpEntry> entries_;
};

/// KeyError for the first required field `msg` lacks.
void check_fields(const OpEntry& entry, const Json& msg);

/// Every operation this build answers: the rack's parameters and presets,
/// the probes, the live audio and the devices, the takes, the pedal board,
/// the backing tracks and the manual key, the diagnostics and the removal of
/// user presets, in that order.
OpTable standard_ops();

// One registration per concern (ops_rack.cpp, ops_probes.cpp, ops_live.cpp,
// ops_takes.cpp, ops_plugins.cpp, ops_song.cpp, ops_key.cpp,
// ops_diagnostics.cpp, ops_presets_delete.cpp).
void add_rack_ops(OpTable& table);
void add_probe_ops(OpTable& table);
void add_live_ops(OpTable& table);
void add_take_ops(OpTable& table);
void add_plugin_ops(OpTable& table);
void add_song_ops(OpTable& table);
void add_key_ops(OpTable& table);
void add_diagnostics_ops(OpTable& table);
void add_preset_delete_ops(OpTable& table);

}  // namespace vk
