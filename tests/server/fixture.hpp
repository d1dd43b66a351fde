#pragma once
// A running rack server on ephemeral loopback ports with its own preset,
// settings and page folders in a temporary directory.

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net_client.hpp"
#include "server/rack_server.hpp"

namespace vk::test {

namespace fs = std::filesystem;

/// The heap in use by this process (server and test clients together), MiB.
inline double heap_in_use_mib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A fresh temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    fs::path base = fs::temp_directory_path() / "vk-server-test-XXXXXX";
    std::string tmpl = base.string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Bridge options pointing at folders under `root`: shipped presets with a
/// "tolvo-rock" and a "boot", an empty user folder, a settings file.
inline BridgeOptions test_bridge_options(const fs::path& root) {
  BridgeOptions o;
  o.presets_dir = root / "presets";
  o.presets_user_dir = root / "user" / "presets";
  o.settings_file = root / "user" / "settings.json";
  auto chain = Chain::boot_chain();
  chain->save_preset(o.presets_dir / "boot.json");
  chain->set("reverb", "wet", 0.25);
  chain->save_preset(o.presets_dir / "tolvo-rock.json");
  return o;
}

inline void write_ui(const fs::path& ui) {
  write_file(ui / "index.html", "<html data-velmora-rack>ws=__WS_PORT__;again=__WS_PORT__</html>\n");
  write_file(ui / "rack.css", "body{}\n");
  write_file(ui / "app.js", "// app\n");
  write_file(ui / "sub" / "index.html", "port __WS_PORT__\n");
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_ui(dir_.path() / "ui");
    auto bridge = std::make_shared<Bridge>(test_bridge_options(dir_.path()));
    server_ = std::make_unique<RackServer>(bridge, 0, 0, "127.0.0.1", false, dir_.path() / "ui", limits());
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  /// The server's deadlines and caps; fixtures that test them shorten them.
  virtual ServerLimits limits() const { return {}; }

  Bridge& bridge() { return server_->bridge(); }
  int ws_port() const { return server_->ws_port(); }
  int http_port() const { return server_->http_port(); }

  /// A connected client with the two greeting frames already read.
  std::unique_ptr<WsClient> client() {
    auto c = std::make_unique<WsClient>(ws_port());
    EXPECT_TRUE(c->upgraded());
    EXPECT_EQ(c->read_json().value("type", ""), "state");
    EXPECT_EQ(c->read_json().value("type", ""), "meters");
    return c;
  }

  /// Sends a request and returns the next frame that is not a meter frame.
  static Json ask(WsClient& c, const Json& msg) {
    c.send_json(msg);
    return next(c);
  }
  /// The next frame that is not a meter frame, or null when none came within
  /// `timeout_ms` (meter frames keep coming while a reply is lost, so the
  /// deadline is on the whole wait). The default leaves room for a busy
  /// machine.
  static Json next(WsClient& c, int timeout_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      Json j = c.read_json(timeout_ms);
      if (j.is_null() || j.value("type", "") != "meters") return j;
      if (std::chrono::steady_clock::now() > until) return nullptr;
    }
  }

  TempDir dir_;
  std::unique_ptr<RackServer> server_;
};

}  // namespace vk::test
