#pragma once
// The HTTP API and static files, independent of the socket layer: a request
// path in, a status, content type and body out.

#include <filesystem>
#include <string>
#include <string_view>

#include "server/rack_api.hpp"

namespace vk {

/// Content type for a file name, by its lower-cased suffix.
std::string mime_type(const std::filesystem::path& file);

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  /// The Content-Range header of a 206 or 416 answer ("" for none).
  std::string content_range;
  /// Whether the answer says "Accept-Ranges: bytes" (the take files).
  bool accepts_ranges = false;
};

/// What the routes need besides the rack.
struct HttpContext {
  HttpHost& host;
  int http_port = 0;
  int ws_port = 0;
  std::filesystem::path ui_dir;
};

/// The answer to a GET (and HEAD) of `target`. The route is the path up to the
/// first "?", used as it arrives (no percent-decoding). Static files never
/// resolve outside the UI folder: ".." and symbolic links that lead out are
/// answered 403. A failure of the rack while building an API body escapes.
/// `range` is the request's Range header ("" when absent); the take files
/// answer one range with 206 (only its bytes are read) or 416.
HttpReply route_get(std::string_view target, const HttpContext& ctx, std::string_view range = {});

/// Whether a request's Host header names this machine's loopback (or is
/// absent). Refusing other names keeps a page whose DNS name was rebound to
/// 127.0.0.1 from reading the rack.
bool host_header_allowed(std::string_view host);

}  // namespace vk
