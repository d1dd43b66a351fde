#pragma once
// The server side of the WebSocket opening handshake: header reading, the
// Origin rule and the exact responses.

#include <map>
#include <string>
#include <string_view>

#include "server/byte_reader.hpp"

namespace vk {

inline constexpr std::string_view WS_BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view WS_FORBIDDEN =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
/// Longest request or header line read.
inline constexpr std::size_t WS_LINE_LIMIT = 65536;
/// Most header lines accepted; a request with more is malformed.
inline constexpr std::size_t WS_MAX_HEADERS = 256;

/// Headers by lower-cased, trimmed name; a later header replaces an earlier one.
using HeaderMap = std::map<std::string, std::string>;

/// Whether a browser page of this origin may drive the rack: an http or https
/// URL whose host is "localhost", "127.0.0.1" or "::1" (any port). Anything
/// that does not parse as such a URL is refused.
bool origin_allowed(std::string_view origin);

enum class HandshakeOutcome {
  Closed,      ///< the peer sent nothing: end quietly
  BadRequest,  ///< answer WS_BAD_REQUEST and end
  Forbidden,   ///< answer WS_FORBIDDEN and end
  Accepted,    ///< answer `response` (101) and start the frame loop
};

struct Handshake {
  HandshakeOutcome outcome = HandshakeOutcome::Closed;
  /// The bytes to write back (empty for Closed).
  std::string response;
};

/// Reads the request line and headers from `in` and decides the handshake.
/// The request line itself is not examined. Blocks.
Handshake read_handshake(ByteReader& in);

/// The header part of a request: reads lines until an empty one or end of
/// stream. Returns false when a line is longer than WS_LINE_LIMIT or there
/// are more than WS_MAX_HEADERS lines.
bool read_headers(ByteReader& in, HeaderMap& out);

}  // namespace vk
