// The HTTP API and static files over real loopback connections.

#include <unistd.h>

#include "fixture.hpp"

namespace vk::test {
namespace {

// Starts a real rack server for each test, sends it HTTP requests over loopback and checks the
// status, headers and body that come back. Ordinary requests go through get(), while tests that
// need exact bytes, such as their own Host lines or two requests on one connection, write to a
// TcpClient. The cases run from pages and the JSON API to path confinement, Host checks and
// malformed input. The fixture gives each test a fresh temporary folder, so links and files added
// under ui do not reach the next one.
class Http : public ServerFixture {
 protected:
  // The base SetUp must run first: it creates the ui folder, without which create_symlink would
  // throw. The server is already running when the links appear, so they have to be judged at
  // request time.
  void SetUp() override {
    ServerFixture::SetUp();
    write_file(dir_.path() / "secret.txt", "top secret\n");
    fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "ui" / "link_out.txt");
    // This links to the parent of ui, so /dir_out/secret.txt reaches the secret without any ".."
    // in the request path.
    fs::create_directory_symlink(dir_.path(), dir_.path() / "ui" / "dir_out");
  }
  HttpResult get(const std::string& target, const std::string& method = "GET") {
    return http_request(http_port(), method, target);
  }
};

TEST_F(Http, PageServedWithThePortSubstituted) {
  const std::string port = std::to_string(ws_port());
  HttpResult r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The template holds the placeholder twice, so replacing only the first occurrence would fail
  // here.
  EXPECT_EQ(r.body, "<html data-velmora-rack>ws=" + port + ";again=" + port + "</html>\n");
  // The query string must be dropped before the file lookup.
  EXPECT_EQ(get("/?x=1").body, r.body);
  EXPECT_EQ(get("/index.html").body, r.body);
  EXPECT_EQ(get("/sub/index.html").body, "port " + port + "\n");
  HttpResult css = get("/rack.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(get("/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(Http, StaticFilesNeverLeaveTheUiFolder) {
  struct Case {
    std::string target;
    int status;
  };
  // Plain ".." steps and links are refused by where they end up: in /sub/../../secret.txt the
  // first ".." undoes sub and the second leaves ui. /../server gives 403 although no such file was
  // created, so a refusal does not tell whether a target exists. Percent escapes are not decoded
  // for the lookup, so "%2e%2e" is just a name that is not there, hence 404.
  const Case cases[] = {
      {"/../secret.txt", 403},        {"/../server", 403},           {"//../secret.txt", 403},
      {"/sub/../../secret.txt", 403}, {"/link_out.txt", 403},        {"/dir_out/secret.txt", 403},
      {"/%2e%2e/secret.txt", 404},    {"/%2E%2E%2Fsecret.txt", 404}, {"/..%2fsecret.txt", 404},
  };
  for (const auto& c : cases) {
    HttpResult r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << c.target;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.target;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(Http, MissingFilesAndDirectoriesAre404) {
  HttpResult r = get("/nosuch.css");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found: nosuch.css\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The folder does hold an index.html, but a directory path is not mapped to it; only "/" is.
  EXPECT_EQ(get("/sub").status, 404);
  EXPECT_EQ(get("/sub").body, "not found: sub\n");
}

TEST_F(Http, ApiRoutes) {
  HttpResult ports = get("/api/ports");
  EXPECT_EQ(ports.status, 200);
  EXPECT_EQ(ports.header("Content-Type"), "application/json");
  // Compared as text, so key order and the spaces after colons and commas are part of what is
  // checked.
  EXPECT_EQ(ports.body,
            "{\"http\": " + std::to_string(http_port()) + ", \"ws\": " + std::to_string(ws_port()) + "}");
  Json state = Json::parse(get("/api/state").body);
  EXPECT_EQ(state["type"], "state");
  EXPECT_EQ(Json::parse(get("/api/meters").body)["type"], "meters");
  // The fixture saves both boot.json and tolvo-rock.json; boot is reported as the current preset
  // but left out of the list.
  EXPECT_EQ(get("/api/presets").body, R"({"presets": ["tolvo-rock"], "preset": "boot"})");
  Json m = Json::parse(get("/api/params").body);
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["chain_order"].size(), 13u);
  EXPECT_EQ(m["rack_order"].size(), 12u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m["effects"].items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this also requires the JSON object to
  // keep its insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"eq3", "compressor", "gate", "deesser", "saturation", "chorus",
                                            "flanger", "doubler", "widener", "echo", "reverb", "autotune",
                                            "yin", "adaptive", "engine"}));
  EXPECT_EQ(m["effects"]["autotune"]["scope"], "MIC 1");
  EXPECT_EQ(m["effects"]["autotune"]["family"], "pitch");
  EXPECT_EQ(m["effects"]["engine"]["rack"], false);
  EXPECT_EQ(m["effects"]["reverb"]["rack"], true);
  EXPECT_EQ(m["meter_hz"], 15.0);
  EXPECT_EQ(m["families"]["eq3"], "eq");
}

TEST_F(Http, HealthzAndHeadWithoutABody) {
  HttpResult r = get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  HttpResult h = get("/healthz", "HEAD");
  EXPECT_EQ(h.status, 200);
  // HEAD announces the length GET would send, the three bytes of "ok\n", and then sends none of
  // them.
  EXPECT_EQ(h.header("Content-Length"), "3");
  EXPECT_EQ(h.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(get("/nosuch", "HEAD").body, "");
}

TEST_F(Http, EveryResponseCarriesCacheControlAndTheHeaderOrder) {
  // The list mixes successes with 404, 403 and 501 answers, so the error paths must set the same
  // headers.
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/"},           {"GET", "/api/params"},  {"GET", "/api/state"},
      {"GET", "/api/meters"}, {"GET", "/api/presets"}, {"GET", "/api/ports"},
      {"GET", "/healthz"},    {"HEAD", "/"},           {"GET", "/nosuch"},
      {"GET", "/../x"},       {"POST", "/"},           {"PUT", "/api/state"},
  };
  for (const auto& [method, target] : requests) {
    HttpResult r = http_request(http_port(), method, target, method == "POST" ? "Content-Length: 0\r\n" : "");
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << method << " " << target;
    EXPECT_EQ(r.header("Server"), "VelmoraKaraoke/1.0") << method << " " << target;
    EXPECT_FALSE(r.header("Date").empty());
    // No other site may frame the rack.
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << method << " " << target;
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'") << method << " " << target;
    // A missing header gives npos, the largest value. That breaks the chain for Content-Type or
    // Content-Length; a missing Cache-Control would pass it, but the no-store check above catches
    // that.
    const auto type = r.head.find("Content-Type:"), length = r.head.find("Content-Length:"),
               cache = r.head.find("Cache-Control:");
    EXPECT_TRUE(type < length && length < cache) << r.head;
  }
}

TEST_F(Http, OnlyGetAndHeadAreServed) {
  // The extra header text ends the head itself and carries the two-byte body that Content-Length
  // announces.
  HttpResult r = http_request(http_port(), "POST", "/api/state", "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(http_request(http_port(), "DELETE", "/").status, 501);
}

TEST_F(Http, ForeignHostNamesAreRefused) {
  // A page whose DNS name was rebound to 127.0.0.1 arrives with its own Host.
  TcpClient c(http_port());
  c.write("GET /api/state HTTP/1.1\r\nHost: evil.example:8737\r\nConnection: close\r\n\r\n");
  std::string all = c.read_all();
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(all.rfind("HTTP/1.1 403", 0), 0u) << all;
  EXPECT_NE(all.find("forbidden\n"), std::string::npos);
  TcpClient d(http_port());
  // Port 1 is not the server's port: the name decides and the port number is not compared.
  d.write("GET /healthz HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(d.read_all().rfind("HTTP/1.1 200", 0), 0u);
}

// Names that only look like this machine's, as a rebound page or a crafted
// request would send them; the loopback names are served on any port.
TEST_F(Http, HostLookAlikesAreRefused) {
  struct Case {
    const char* host;
    int status;
  };
  // The whole name has to match, without regard to case: a loopback name as prefix, suffix or user
  // part is refused, and so are a trailing dot, a port that is not a number and a broken bracket
  // form.
  const Case cases[] = {
      {"localhost.evil.com", 403},
      {"127.0.0.1.nip.io", 403},
      {"127.0.0.1@evil.com", 403},
      {"evil.com@127.0.0.1", 403},
      {"127.0.0.2", 403},
      {"localhost.", 403},
      {"localhost:abc", 403},
      {"[::1", 403},
      {"[::1]x", 403},
      {"0.0.0.0", 403},
      {"LOCALHOST:1", 200},
      {"127.0.0.1:8737", 200},
      {"[::1]:8737", 200},
  };
  for (const auto& c : cases) {
    TcpClient t(http_port());
    t.write(std::string("GET /api/state HTTP/1.1\r\nHost: ") + c.host + "\r\nConnection: close\r\n\r\n");
    const std::string all = t.read_all();
    EXPECT_EQ(all.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
        << c.host << ": " << all.substr(0, 60);
    if (c.status == 403) {
      EXPECT_EQ(all.find("\"preset\""), std::string::npos) << c.host;
    }
  }
}

// The first Host would pass the check while a proxy or a browser cache may go
// by the second.
TEST_F(Http, MoreThanOneHostHeaderIsA400) {
  // Two Host lines are refused in either order, even when they agree, and "hOsT" counts as one
  // because header names ignore case.
  const char* pairs[] = {"Host: 127.0.0.1\r\nHost: evil.com\r\n", "Host: evil.com\r\nHost: 127.0.0.1\r\n",
                         "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "Host: 127.0.0.1\r\nhOsT: evil.com\r\n"};
  for (const char* hosts : pairs) {
    TcpClient c(http_port());
    c.write(std::string("GET /api/state HTTP/1.1\r\n") + hosts + "\r\n");
    std::string all = c.read_all();
    EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << hosts << all;
    EXPECT_EQ(all.find("\"preset\""), std::string::npos) << hosts;
    // The request does not ask for the connection to be closed, so the server must do that itself
    // after the 400.
    EXPECT_TRUE(c.closed_by_peer(1000)) << hosts;
  }
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(Http, OddPathsGetTheRightRefusal) {
  fs::create_symlink(dir_.path() / "gone.txt", dir_.path() / "ui" / "dangling_out.txt");
  // A relative link target resolves from the link's own folder, so this one stays inside ui.
  fs::create_symlink("nowhere.txt", dir_.path() / "ui" / "dangling_in.txt");
  fs::create_symlink("loop_b", dir_.path() / "ui" / "loop_a");
  fs::create_symlink("loop_a", dir_.path() / "ui" / "loop_b");
  // Longer than the 255 bytes common file systems allow for one name, so the lookup fails with an
  // error other than "no such file" and must still end as a 404.
  const std::string long_name(4000, 'a');
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The 404 text names the last component of the resolved path: sub/ is dropped, and
  // dangling_in.txt is reported as nowhere.txt. A link pointing outside is 403 even though its
  // target is missing, and so is a loop, which never resolves.
  const Case cases[] = {
      {"/" + long_name, 404, "not found: " + long_name + "\n"},
      {"/sub/" + long_name + ".css", 404, "not found: " + long_name + ".css\n"},
      {"/" + long_name + "/../../secret.txt", 403, "forbidden\n"},
      {"/dangling_out.txt", 403, "forbidden\n"},
      {"/dangling_in.txt", 404, "not found: nowhere.txt\n"},
      {"/loop_a", 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    HttpResult r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 40);
    EXPECT_EQ(r.body, c.body) << c.target.substr(0, 40);
  }
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  TcpClient c(http_port());
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Both requests go out in one write, so bytes read past the end of the first must be kept for
  // the second.
  c.write(req + req);
  std::string got;
  // Read until both bodies are in (or the server closes): the two responses
  // may arrive in one read or several.
  for (;;) {
    std::string part = c.read_some();
    if (part.empty()) break;
    got += part;
    std::size_t n = 0, pos = 0;
    while ((pos = got.find("ok\n", pos)) != std::string::npos) ++n, ++pos;
    // The count restarts over all text so far, since a body may be split between two reads. The
    // status line's "OK" is upper case and is not counted.
    if (n == 2) break;
  }
  std::size_t n = 0, pos = 0;
  while ((pos = got.find("HTTP/1.1 200 OK", pos)) != std::string::npos) ++n, ++pos;
  EXPECT_EQ(n, 2u) << got;
}

TEST_F(Http, GarbageGetsA400AndTheServerStaysUp) {
  TcpClient c(http_port());
  c.write("\x01\x02 nonsense\r\n\r\n");
  std::string all = c.read_all();
  EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << all;
  // Even an answer to bytes that never formed a request carries the cache header.
  EXPECT_NE(all.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(get("/healthz").status, 200);
}

TEST(MimeTypes, BySuffixInLowerCase) {
  EXPECT_EQ(mime_type("a.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("a.json"), "application/json");
  EXPECT_EQ(mime_type("a.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("a.PNG"), "image/png");
  EXPECT_EQ(mime_type("favicon.ico"), "image/x-icon");
  // An unlisted suffix and a name with no suffix both fall back to the generic binary type.
  EXPECT_EQ(mime_type("a.wasm"), "application/octet-stream");
  EXPECT_EQ(mime_type("README"), "application/octet-stream");
}

}  // namespace
}  // namespace vk::test
