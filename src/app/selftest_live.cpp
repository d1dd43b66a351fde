// The self-test's checks that touch the audio layer and the server: the audio
// fence, the loopback backends (reported only) and the server with its
// WebSocket.

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first

#include "app/selftest.hpp"
#include "app/selftest_checks.hpp"
#include "app/selftest_ws.hpp"
#include "audio/engines.hpp"
#include "audio/loopback.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "server/rack_server.hpp"

namespace vk {

namespace {

// Gives open_stream a real function to hold; it has no work to do, because the check expects the
// open to be refused.
void noop_callback(void*, Block, MutBlock, const StreamTime&, StreamStatus) noexcept {}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  // The separator goes before each item but the first, so an empty list gives an empty text.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace

void check_fence(const SelftestOutput& out, std::vector<std::string>& problems) {
  OpenOptions opts;
  // Audio is allowed here on purpose: the refusal must come from KARAOKE_OFFLINE, which selftest
  // sets before it runs the checks, and not from this option.
  opts.allow_audio = true;
  opts.enable_asio = false;
  try {
    // Only AudioFenceError passes. Another Error means that the open failed for a different
    // reason, which says nothing about the fence, and no exception at all leads to the problem
    // added at the end.
    OpenedStream s = open_stream(AudioCallback{noop_callback, nullptr}, opts);
  } catch (const AudioFenceError&) {
    out("  fence    : open_stream refused under KARAOKE_OFFLINE=1 (AudioFenceError)");
    return;
  } catch (const Error& e) {
    problems.push_back(
        fmt::format("fence: open_stream raised {} instead of AudioFenceError: {}", e.kind(), e.what()));
    return;
  }
  problems.push_back(
      "fence: open_stream did NOT refuse under KARAOKE_OFFLINE=1 -- a stream may have been opened");
}

// The list of problems is left unnamed because having no backend is no failure; it only adds a
// note to the line.
void check_loopback(const SelftestOutput& out, std::vector<std::string>&) {
  LoopbackCapture capture;
  std::vector<std::string> all, present;
  const Json backends = capture.available();
  for (auto it = backends.begin(); it != backends.end(); ++it) {
    all.push_back(it.key());
    // A value that is not a boolean makes get throw, and selftest then records that as a problem.
    if (it.value().get<bool>()) present.push_back(it.key());
  }
  std::string line =
      "  loopback : " + (present.empty() ? std::string("NONE") : join(present)) + " (of " + join(all) + ")";
  if (present.empty()) line += "  <- auto key/tempo detection will be unavailable";
  out(line);
}

// Starts a real server and uses it as a client would: first the page, then the parameter manifest,
// then a WebSocket round trip. A wrong page or a wrong value read back ends the check with a
// problem.
void check_server_and_ws(const SelftestOutput& out, std::vector<std::string>& problems) {
  ServeOptions opts;
  // The requests below ask the server for its ports instead of relying on these zeros.
  opts.http_port = 0;
  opts.ws_port = 0;
  opts.open_browser = false;
  // serve has to return while the server runs, or this thread could not send the requests.
  opts.block = false;
  std::unique_ptr<RackServer> server = serve(std::move(opts));
  // Stops the server on every way out, early returns and exceptions included. It is declared after
  // server and so destroyed before it, while the pointer is still valid.
  struct Stopper {
    RackServer* s;
    ~Stopper() { s->stop(); }
  } stopper{server.get()};

  PageReply page = selftest_http_get(server->http_port(), "/");
  // Status 200 alone would accept any page, so the body must also carry the rack's attribute.
  const bool marker = page.body.find("data-velmora-rack") != std::string::npos;
  if (page.status != 200 || !marker) {
    problems.push_back(
        fmt::format("GET / -> {}, rack marker {}", page.status, marker ? "present" : "MISSING"));
    return;
  }
  PageReply params = selftest_http_get(server->http_port(), "/api/params");
  Json manifest = parse_json(params.body);
  size_t units = 0, count = 0;
  // The totals are for the report line only and are not compared with expected numbers.
  for (const auto& [key, entry] : manifest["effects"].items()) {
    ++units;
    count += entry["params"].size();
  }
  out(fmt::format("  ui       : GET / 200 ({} bytes) carrying 'data-velmora-rack'; {} units / {} parameters",
                  with_thousands(static_cast<long long>(page.body.size())), units, count));
  std::vector<std::string> presets;
  for (const auto& p : manifest["presets"])
    presets.push_back(p.is_string() ? p.get<std::string>() : p.dump());
  out("  presets  : " + join(presets));

  Json kept;
  double elapsed_ms = 0;
  {
    // The inner scope destroys the client before the result is judged and before the server is
    // stopped.
    SelftestWS ws(server->ws_port());
    const auto t0 = std::chrono::steady_clock::now();
    ws.send(Json::parse(R"({"op": "set_param", "effect": "reverb", "param": "wet", "value": 0.31})"));
    // Takes a state message before the read-back is requested, so that kept comes from a later
    // one.
    ws.wait_for("state");
    ws.send(Json::parse(R"({"op": "get_state"})"));
    kept = ws.wait_for("state");
    elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  Json wet = kept["state"]["effects"]["reverb"]["wet"];
  // Compared without tolerance: the value must return as the double that 0.31 parses to, so one
  // rounded to float on the way would fail.
  if (wet != Json(0.31)) {
    problems.push_back("websocket: set reverb.wet 0.31, read back " + dump_json(wet));
    return;
  }
  out(fmt::format("  websocket: set_param -> get_state round-trip in {:.0f} ms, reverb.wet == 0.31",
                  elapsed_ms));
}

}  // namespace vk
