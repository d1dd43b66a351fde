#pragma once
// What the WebSocket and HTTP servers need from the rack. The bridge
// implements it; tests put a small fake behind the real servers.

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"

namespace vk {

class WSConn;

/// The calls a WebSocket connection handler makes.
class WsHost {
 public:
  virtual ~WsHost() = default;
  /// Registers a connected client (after the handshake).
  virtual void add_client(const std::shared_ptr<WSConn>& conn) = 0;
  /// Registers a client and queues its greeting, the state frame and then
  /// the meter frame, with no broadcast between the registration and the
  /// greeting; every later broadcast follows the greeting.
  virtual void welcome(const std::shared_ptr<WSConn>& conn) = 0;
  /// Deregisters a client if it is still listed.
  virtual void remove_client(const std::shared_ptr<WSConn>& conn) = 0;
  /// The whole-rack state frame.
  virtual Json state_frame() = 0;
  /// The meter frame.
  virtual Json meter_frame() = 0;
  /// One received text message; replies go to `conn`. Never throws.
  virtual void on_message(const std::shared_ptr<WSConn>& conn, const std::string& text) = 0;
};

/// The read-only calls the HTTP API makes, besides the state and meter frames.
class HttpHost {
 public:
  virtual ~HttpHost() = default;
  virtual Json state_frame() = 0;
  virtual Json meter_frame() = 0;
  /// The parameter manifest.
  virtual Json manifest() = 0;
  /// {"presets": offered names, "preset": current name}.
  virtual Json presets_summary() = 0;
  /// The folder whose take files "/takes/NAME" serves; empty: none.
  virtual std::filesystem::path recordings_dir() { return {}; }
};

}  // namespace vk
