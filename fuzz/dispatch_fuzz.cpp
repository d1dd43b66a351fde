// Fuzz target: arbitrary text into the bridge's message handler, on a real
// connection object over a socket pair.
//
// Invariants: no crash or sanitizer report; every request gets at least one
// frame back; every frame written is one whole, unmasked text frame whose
// payload is a JSON object with "type" as its first field; the last frame is
// the reply or the error frame (never a bare broadcast).

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "server/bridge.hpp"
#include "server/utf8.hpp"
#include "server/ws_conn.hpp"

namespace {

namespace fs = std::filesystem;

using vk::fuzz::check;

struct World {
  fs::path dir = vk::fuzz::scratch_dir("vk-dispatch-fuzz");
  std::unique_ptr<vk::Bridge> bridge;
  boost::asio::io_context io;
  World() {
    vk::BridgeOptions o;
    o.presets_dir = dir / "presets";
    o.presets_user_dir = dir / "user";
    o.settings_file = dir / "settings.json";
    auto chain = vk::Chain::boot_chain();
    chain->save_preset(o.presets_dir / "tolvo-rock.json");
    bridge = std::make_unique<vk::Bridge>(std::move(o));
  }
};

// Reads every frame the server wrote; false when any is malformed.
bool read_frames(int fd, std::vector<vk::Json>& out) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t pos = 0;
  while (pos < buf.size()) {
    if (buf.size() - pos < 2) return false;
    const auto b0 = static_cast<unsigned char>(buf[pos]), b1 = static_cast<unsigned char>(buf[pos + 1]);
    if (b0 != 0x81 || (b1 & 0x80)) return false;  // FIN + text, never masked
    std::uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      const std::size_t ext = len == 126 ? 2 : 8;
      if (buf.size() - pos < 2 + ext) return false;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(buf[pos + 2 + i]);
      head += ext;
    }
    if (buf.size() - pos - head < len) return false;
    vk::Json j;
    try {
      j = vk::Json::parse(buf.substr(pos + head, len));
    } catch (...) {
      return false;
    }
    if (!j.is_object() || j.empty() || j.begin().key() != "type") return false;
    out.push_back(std::move(j));
    pos += head + len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = vk::fuzz::world<World>();
  static int runs = 0;
  if (++runs % 500 == 0) {
    std::error_code ec;
    fs::remove_all(w.dir / "user", ec);  // saved presets pile up otherwise
  }
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int big = 8 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto sock = std::make_shared<boost::asio::ip::tcp::socket>(w.io);
  sock->assign(boost::asio::ip::tcp::v4(), fds[0]);
  auto conn = std::make_shared<vk::WSConn>(sock);
  conn->start_writer();
  w.bridge->add_client(conn);
  const std::string text = vk::utf8_replace_invalid(std::string(reinterpret_cast<const char*>(data), size));
  w.bridge->on_message(conn, text);
  w.bridge->remove_client(conn);
  conn->finish(5000);
  std::vector<vk::Json> frames;
  check(read_frames(fds[1], frames));
  check(!frames.empty());
  const std::string last = frames.back()["type"];
  check(last != "param" && last != "mics");
  ::close(fds[1]);
  return 0;
}
