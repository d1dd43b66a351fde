/*
 * Decides from a client's request whether a WebSocket may open, and builds the reply without
 * sending it. The request line is read first, then the headers go into a map, and the key and
 * upgrade header are checked before the origin. Each refusal returns early with its own outcome
 * and response.
 */
#include "server/ws_handshake.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "server/ws_frame.hpp"

namespace vk {

namespace {

// True for an empty string, which lets an origin without a port pass.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(std::string(origin.substr(0, sep)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Browsers never put credentials in an Origin; one that does is a trick.
  if (authority.find('@') != std::string_view::npos) return false;
  if (!is_ascii_printable(authority)) return false;
  std::string_view host, port;
  // An IPv6 host contains colons itself, so the port's colon is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!all_digits(port)) return false;
  // The whole host must match, so "localhost.example" is refused.
  const std::string h = lower(std::string(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool read_headers(ByteReader& in, HeaderMap& out) {
  for (std::size_t count = 0;; ++count) {
    // Asking for one more than the limit lets an over-long line show itself by its size.
    std::string line = in.read_line(WS_LINE_LIMIT + 1);
    if (line.size() > WS_LINE_LIMIT) return false;
    if (line.empty() || line == "\r\n" || line == "\n") return true;  // end of headers or stream
    // Tested after the blank-line check, so exactly 256 header lines followed by a blank one are
    // accepted. Lines without a colon are skipped but still counted.
    if (count >= WS_MAX_HEADERS) return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[lower(trim(std::string_view(line).substr(0, colon)))] =
        trim(std::string_view(line).substr(colon + 1));
  }
}

Handshake read_handshake(ByteReader& in) {
  Handshake h;
  std::string request_line = in.read_line(WS_LINE_LIMIT + 1);
  if (request_line.empty()) return h;  // peer closed before saying anything
  HeaderMap headers;
  if (request_line.size() > WS_LINE_LIMIT || !read_headers(in, headers)) {
    h.outcome = HandshakeOutcome::BadRequest;
    h.response = WS_BAD_REQUEST;
    return h;
  }
  // An absent header reads as an empty string, so missing and empty values are treated alike
  // below.
  auto get = [&](const char* name) -> std::string {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  const std::string key = get("sec-websocket-key");
  // Any non-empty key is hashed as the bytes it arrived as (header lines are
  // read as Latin-1); only the Base64 digest goes back.
  if (key.empty() || lower(get("upgrade")).find("websocket") == std::string::npos) {
    h.outcome = HandshakeOutcome::BadRequest;
    h.response = WS_BAD_REQUEST;
    return h;
  }
  const std::string origin = get("origin");
  // The origin rule applies only when the header has a value; a request without one goes on to be
  // accepted.
  if (!origin.empty() && !origin_allowed(origin)) {
    h.outcome = HandshakeOutcome::Forbidden;
    h.response = WS_FORBIDDEN;
    return h;
  }
  h.outcome = HandshakeOutcome::Accepted;
  h.response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(key) + "\r\n\r\n";
  return h;
}

}  // namespace vk
