// Fuzz target: arbitrary bytes as an HTTP request, parsed by the HTTP layer
// and answered by the routes, over a page folder with a secret file beside it
// and a symbolic link pointing out.
//
// Invariants: no crash or sanitizer report; no served file is the secret;
// every answer has a status the routes define (400 only for a take file's
// malformed percent-encoding); a Range header's part lies inside the file.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "server/bridge.hpp"
#include "server/byte_range.hpp"
#include "server/http_routes.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

using vk::fuzz::check;

struct World {
  fs::path dir = vk::fuzz::scratch_dir("vk-http-fuzz");
  std::unique_ptr<vk::Bridge> bridge;
  std::unique_ptr<vk::HttpContext> ctx;
  World() {
    fs::create_directories(dir / "ui" / "sub");
    std::ofstream(dir / "ui" / "index.html") << "<html data-velmora-rack>__WS_PORT__</html>";
    std::ofstream(dir / "ui" / "sub" / "index.html") << "__WS_PORT__";
    std::ofstream(dir / "ui" / "rack.css") << "body{}";
    std::ofstream(dir / "SECRET.txt") << "SECRET-MARKER";
    fs::create_symlink(dir / "SECRET.txt", dir / "ui" / "link.txt");
    fs::create_directory_symlink(dir, dir / "ui" / "up");
    vk::BridgeOptions o;
    o.presets_dir = dir / "presets";
    o.presets_user_dir = dir / "user";
    o.settings_file = dir / "settings.json";
    bridge = std::make_unique<vk::Bridge>(std::move(o));
    ctx = std::make_unique<vk::HttpContext>(vk::HttpContext{*bridge, 1, 2, dir / "ui"});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = vk::fuzz::world<World>();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The raw bytes as a path, and as a request for the HTTP layer to parse.
  for (const std::string& target : {bytes.substr(0, 512), "/" + bytes.substr(0, 512)}) {
    vk::HttpReply r = vk::route_get(target, *w.ctx);
    // 400 only for a take file's name that is not valid percent-encoding.
    const bool take_route = target.rfind("/takes/", 0) == 0;
    check(r.status == 200 || r.status == 403 || r.status == 404 || (take_route && r.status == 400));
    // A 404 may echo the requested name; only a served file could leak.
    check(r.status != 200 || r.body.find("SECRET-MARKER") == std::string::npos);
  }
  // The raw bytes as a Range header over a file of (the input's) size bytes.
  const vk::ByteRange pick = vk::choose_byte_range(bytes.substr(0, 200), size);
  check(pick.answer != vk::ByteRange::Answer::kPartial || (pick.first <= pick.last && pick.last < size));
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  if (!ec && parser.is_header_done()) {
    const auto& req = parser.get();
    vk::HttpReply r = vk::route_get(std::string(req.target()), *w.ctx, std::string(req[http::field::range]));
    check(r.status != 200 || r.body.find("SECRET-MARKER") == std::string::npos);
    (void)vk::host_header_allowed(std::string(req[http::field::host]));
  }
  return 0;
}
