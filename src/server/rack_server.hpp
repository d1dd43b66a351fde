#pragma once
// The server lifecycle: the WebSocket server, the HTTP server and the meter
// pump, started and stopped together around one bridge; `serve` brings the
// whole rack up the way the command line and the desktop window use it.
//
// Threads: `start` starts the two accept loops and the meter pump; `stop` may
// be called from any thread but the server's own.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/bridge.hpp"
#include "server/http_server.hpp"
#include "server/ws_server.hpp"

namespace vk {

inline constexpr int DEFAULT_HTTP_PORT = 8737;
inline constexpr int DEFAULT_WS_PORT = 8738;
inline constexpr const char* READY_MARKER = "VELMORA-KARAOKE SERVER";

class RackServer {
 public:
  /// Binds the WebSocket port and then the HTTP port on `host` (0 = a free
  /// port). A bind failure escapes as boost::system::system_error. With no
  /// bridge a default one is built. Temporaries a killed preset save left in
  /// the user's preset folder are removed first.
  RackServer(std::shared_ptr<Bridge> bridge = nullptr, int http_port = DEFAULT_HTTP_PORT,
             int ws_port = DEFAULT_WS_PORT, std::string host = "127.0.0.1", bool verbose = false,
             std::filesystem::path ui_dir = {}, const ServerLimits& limits = {});
  /// Stops a started server.
  ~RackServer();
  RackServer(const RackServer&) = delete;
  RackServer& operator=(const RackServer&) = delete;

  /// "http://" host ":" HTTP port "/".
  std::string url() const;
  /// Starts both accept loops and the meter pump.
  RackServer& start();
  /// Stops the pump, turns the master switch off (ignoring a failure), closes
  /// every client and both servers. Idempotent.
  RackServer& stop();

  Bridge& bridge() { return *bridge_; }
  WSServer& ws_server() { return *ws_; }
  RackHTTPServer& http_server() { return *http_; }
  std::shared_ptr<Bridge> bridge_ptr() { return bridge_; }
  int http_port() const { return http_port_; }
  int ws_port() const { return ws_port_; }
  const std::string& host() const { return host_; }
  /// Meter frames the pump has broadcast so far.
  std::uint64_t meter_frames_sent() const { return meter_frames_.load(); }

 private:
  void pump();

  std::shared_ptr<Bridge> bridge_;
  std::string host_;
  std::unique_ptr<WSServer> ws_;
  int ws_port_ = 0;
  std::unique_ptr<RackHTTPServer> http_;
  int http_port_ = 0;
  std::thread http_thread_, ws_thread_, pump_thread_;
  std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  bool stop_flag_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<std::uint64_t> meter_frames_{0};
};

/// The program ends with `status` after printing `what()` to standard error
/// (a port that cannot be bound). The desktop window shows it instead.
class ServeExit : public std::runtime_error {
 public:
  ServeExit(int status, const std::string& text) : std::runtime_error(text), status(status) {}
  int status;
};

struct ServeOptions {
  int http_port = DEFAULT_HTTP_PORT;
  int ws_port = DEFAULT_WS_PORT;
  bool open_browser = false;
  std::optional<std::string> preset;
  bool enable_asio = true;
  bool verbose = false;
  /// Wait for Ctrl+C, then stop.
  bool block = true;
  /// Where the ready line goes (standard output when null).
  std::ostream* out = nullptr;
  /// Folders for tests; empty means the program's own.
  BridgeOptions bridge;
  std::filesystem::path ui_dir;
};

/// The ready line for the bound ports.
std::string ready_line(int http_port, int ws_port);

/// The port the "could not start" text names, and the text itself.
std::string port_in_use_text(int port, const std::string& system_said);

/// Builds the bridge, loads the preset (a failure escapes before anything is
/// bound), binds both ports (ServeExit with status 1 and the "could not
/// start" text when that fails), prints the ready line, opens the browser when
/// asked, and either returns the running server or blocks until interrupted
/// and returns it stopped.
std::unique_ptr<RackServer> serve(ServeOptions options);

/// Opens the default browser at `url` without a shell; false when no browser
/// opener could be started.
bool open_browser(const std::string& url);

}  // namespace vk
