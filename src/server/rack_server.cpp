#include "server/rack_server.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "server/platform.hpp"
#include "server/ws_conn.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vk {

namespace {

// Messages under reassembly grow to megabytes on whichever connection thread
// reads them, and glibc gives every thread an arena of its own (up to eight
// per core) that keeps its high-water mark after the memory is freed: a burst
// of large messages on many connections left the process gigabytes large
// long after the budget was given back. Four arenas bound what is kept to
// about what was ever in use at once. (A fixed mmap threshold bounds it too,
// but mapping and unmapping every large block slowed every thread down.)
void bound_allocator_arenas() {
#ifdef __GLIBC__
  static const bool done = [] { return mallopt(M_ARENA_MAX, 4) == 1; }();
  (void)done;
#endif
}

}  // namespace

RackServer::RackServer(std::shared_ptr<Bridge> bridge, int http_port, int ws_port, std::string host,
                       bool verbose, std::filesystem::path ui_dir, const ServerLimits& limits)
    : bridge_(bridge ? std::move(bridge) : std::make_shared<Bridge>()), host_(std::move(host)) {
  bound_allocator_arenas();
  // Temporaries of preset saves that a killed process left behind.
  if (!bridge_->presets_user_dir().empty()) remove_stale_temporaries(bridge_->presets_user_dir());
  ws_ = std::make_unique<WSServer>(host_, ws_port, *bridge_, limits);
  ws_port_ = ws_->port();
  http_ = std::make_unique<RackHTTPServer>(host_, http_port, *bridge_, ws_port_, verbose,
                                           ui_dir.empty() ? vk::ui_dir() : std::move(ui_dir), limits);
  http_port_ = http_->port();
}

RackServer::~RackServer() {
  if (started_) stop();
}

std::string RackServer::url() const { return "http://" + host_ + ":" + std::to_string(http_port_) + "/"; }

RackServer& RackServer::start() {
  if (started_) return *this;
  started_ = true;
  http_thread_ = std::thread([this] { http_->serve_forever(); });
  ws_thread_ = std::thread([this] { ws_->serve_forever(); });
  pump_thread_ = std::thread([this] { pump(); });
  return *this;
}

void RackServer::pump() {
  using clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / METER_HZ));
  auto deadline = clock::now();
  std::unique_lock<std::mutex> g(stop_lock_);
  while (!stop_flag_) {
    deadline += period;
    g.unlock();
    if (bridge_->client_count() > 0) {
      try {
        bridge_->broadcast(bridge_->meter_frame());
        meter_frames_.fetch_add(1);
      } catch (const std::exception& e) {
        bridge_->set_last_error(std::string("meter pump: ") + e.what());
      }
    }
    g.lock();
    if (clock::now() >= deadline) {
      // Behind schedule: skip ahead instead of sending a burst of late frames.
      deadline = clock::now();
      continue;
    }
    stop_cv_.wait_until(g, deadline, [this] { return stop_flag_; });
  }
}

RackServer& RackServer::stop() {
  {
    std::lock_guard<std::mutex> g(stop_lock_);
    if (!started_ || stopped_) return *this;
    stopped_ = true;
    stop_flag_ = true;
  }
  stop_cv_.notify_all();
  if (pump_thread_.joinable()) pump_thread_.join();
  // The stream is closed before the servers go; a failure to stop it changes
  // nothing here (the switch is off either way).
  try {
    bridge_->master(false);
  } catch (...) {
  }
  for (const auto& c : bridge_->clients()) c->close();
  http_->stop();
  if (http_thread_.joinable()) http_thread_.join();
  ws_->stop();
  if (ws_thread_.joinable()) ws_thread_.join();
  return *this;
}

std::string ready_line(int http_port, int ws_port) {
  return std::string(READY_MARKER) + " http=127.0.0.1:" + std::to_string(http_port) +
         " ws=127.0.0.1:" + std::to_string(ws_port) + " offline=" + (offline_env() ? "1" : "0");
}

std::string port_in_use_text(int port, const std::string& system_said) {
  return "Velmora Karaoke could not start: port " + std::to_string(port) +
         " is already in use.\n"
         "Another copy of the app is probably already running -- look for it in your taskbar. To use a "
         "different port, start it with --port 0 and it will pick a free one.\n"
         "(the system said: " +
         system_said + ")";
}

bool open_browser(const std::string& url) { return platform::open_url(url); }

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

std::unique_ptr<RackServer> serve(ServeOptions options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  options.bridge.enable_asio = options.enable_asio;
  auto bridge = std::make_shared<Bridge>(std::move(options.bridge));
  if (options.preset) bridge->load_preset(*options.preset);
  int ws_port = options.ws_port;
  if (options.http_port == 0 && ws_port == DEFAULT_WS_PORT) ws_port = 0;
  std::unique_ptr<RackServer> server;
  try {
    server = std::make_unique<RackServer>(bridge, options.http_port, ws_port, "127.0.0.1", options.verbose,
                                          options.ui_dir);
  } catch (const boost::system::system_error& e) {
    const int named = options.http_port != 0 ? options.http_port : ws_port;
    throw ServeExit(1, port_in_use_text(named, e.code().message()));
  }
  server->start();
  out << ready_line(server->http_port(), server->ws_port()) << std::endl;
  if (options.open_browser && !open_browser(server->url()))
    out << "No browser could be opened. Open " << server->url()
        << " in your browser; Ctrl+C stops the server." << std::endl;
  if (!options.block) return server;
  g_interrupted.store(false);
  auto old_int = std::signal(SIGINT, on_interrupt);
  auto old_term = std::signal(SIGTERM, on_interrupt);
  while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  out << "\nstopping" << std::endl;
  server->stop();
  return server;
}

}  // namespace vk
