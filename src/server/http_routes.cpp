#include "server/http_routes.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "server/byte_range.hpp"
#include "server/ws_handshake.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr const char* TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr const char* APP_JSON = "application/json";

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The take files: "/takes/NAME" from the recordings folder, NAME
// percent-decoded (take names may hold letters of any script).
constexpr std::string_view TAKE_FILES = "/takes/";

bool percent_decode(std::string_view in, std::string& out) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return false;
    const char c = static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
    if (c == '\0') return false;
    out += c;
    i += 2;
  }
  return true;
}

HttpReply json_reply(const Json& j) { return {200, APP_JSON, dump_json(j)}; }

bool inside(const fs::path& resolved, const fs::path& root) {
  fs::path rel = resolved.lexically_relative(root);
  if (rel.empty()) return false;
  return *rel.begin() != "..";
}

// The path with ".." and symbolic links followed as the system would, also
// through a link whose target is missing (weakly_canonical leaves such a link
// in place, as if it were an ordinary missing name).
fs::path resolve(const fs::path& p, std::error_code& ec) {
  fs::path r = fs::weakly_canonical(p, ec);
  for (int hops = 0; !ec && hops < 40; ++hops) {
    fs::path prefix, rest;
    bool found = false;
    for (const auto& part : r) {
      if (found) {
        rest /= part;
        continue;
      }
      prefix /= part;
      std::error_code lec;
      found = fs::is_symlink(fs::symlink_status(prefix, lec));
    }
    if (!found) return r;
    const fs::path target = fs::read_symlink(prefix, ec);
    if (ec) return r;
    fs::path next = target.is_absolute() ? target : prefix.parent_path() / target;
    if (!rest.empty()) next /= rest;
    r = fs::weakly_canonical(next, ec);
  }
  if (!ec) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return r;
}

HttpReply not_found(const fs::path& resolved) {
  return {404, TEXT_PLAIN, "not found: " + resolved.filename().string() + "\n"};
}

// The file `rel` names under `folder`, or the refusal: ".." and symbolic
// links that lead out of the folder are answered 403, a missing file 404.
bool locate_under(const fs::path& folder, std::string_view rel, fs::path& resolved, HttpReply& refusal) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) root = fs::absolute(folder);
  std::size_t start = rel.find_first_not_of('/');
  rel = start == std::string_view::npos ? std::string_view() : rel.substr(start);
  const fs::path joined = root / fs::path(std::string(rel));
  resolved = resolve(joined, ec);
  if (ec == std::errc::filename_too_long) {
    // No file can have such a name; whether it would have been inside the
    // folder is decided on the path's own text.
    const fs::path lexical = joined.lexically_normal();
    refusal = inside(lexical, root) ? not_found(lexical) : HttpReply{403, TEXT_PLAIN, "forbidden\n"};
    return false;
  }
  if (ec || !inside(resolved, root)) {
    refusal = {403, TEXT_PLAIN, "forbidden\n"};
    return false;
  }
  if (!fs::is_regular_file(resolved, ec)) {
    refusal = not_found(resolved);
    return false;
  }
  return true;
}

HttpReply file_under(const fs::path& folder, std::string_view rel, const HttpContext& ctx) {
  fs::path resolved;
  HttpReply refusal;
  if (!locate_under(folder, rel, resolved, refusal)) return refusal;
  HttpReply r{200, mime_type(resolved), {}};
  if (!read_file(resolved, r.body)) return not_found(resolved);
  if (resolved.filename() == "index.html") replace_all(r.body, "__WS_PORT__", std::to_string(ctx.ws_port));
  return r;
}

// A take file, whole or the one range asked for; only the bytes answered are
// read, so seeking in a long take does not read all of it.
HttpReply take_file(const fs::path& folder, std::string_view rel, std::string_view range) {
  fs::path resolved;
  HttpReply refusal;
  if (!locate_under(folder, rel, resolved, refusal)) return refusal;
  std::ifstream in(resolved, std::ios::binary);
  std::error_code ec;
  const std::uint64_t size = fs::file_size(resolved, ec);
  if (!in || ec) return not_found(resolved);
  const ByteRange pick = choose_byte_range(range, size);
  HttpReply r{200, mime_type(resolved), {}};
  r.accepts_ranges = true;
  r.content_range = pick.content_range(size);
  if (pick.answer == ByteRange::Answer::kUnsatisfiable) {
    r.status = 416;
    r.content_type = TEXT_PLAIN;
    r.body = "range not satisfiable\n";
    return r;
  }
  std::uint64_t first = 0, count = size;
  if (pick.answer == ByteRange::Answer::kPartial) {
    r.status = 206;
    first = pick.first;
    count = pick.last - pick.first + 1;
  }
  r.body.resize(static_cast<std::size_t>(count));
  in.seekg(static_cast<std::streamoff>(first));
  // A take still being written may grow between the size and the read:
  // the answer carries the bytes the size promised.
  if (!in.read(r.body.data(), static_cast<std::streamsize>(count))) return not_found(resolved);
  return r;
}

}  // namespace

std::string mime_type(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".wav") return "audio/wav";
  return "application/octet-stream";
}

HttpReply route_get(std::string_view target, const HttpContext& ctx, std::string_view range) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/" || path == "/index.html") {
    HttpReply r{200, "text/html; charset=utf-8", {}};
    if (!read_file(ctx.ui_dir / "index.html", r.body)) return {404, TEXT_PLAIN, "not found: index.html\n"};
    replace_all(r.body, "__WS_PORT__", std::to_string(ctx.ws_port));
    return r;
  }
  if (path == "/api/params") return json_reply(ctx.host.manifest());
  if (path == "/api/state") return json_reply(ctx.host.state_frame());
  if (path == "/api/meters") return json_reply(ctx.host.meter_frame());
  if (path == "/api/presets") return json_reply(ctx.host.presets_summary());
  if (path == "/api/ports") return json_reply(Json{{"http", ctx.http_port}, {"ws", ctx.ws_port}});
  if (path == "/healthz") return {200, TEXT_PLAIN, "ok\n"};
  if (path.substr(0, TAKE_FILES.size()) == TAKE_FILES) {
    const fs::path folder = ctx.host.recordings_dir();
    if (folder.empty()) return {404, TEXT_PLAIN, "not found\n"};
    std::string rel;
    if (!percent_decode(path.substr(TAKE_FILES.size()), rel)) return {400, TEXT_PLAIN, "bad request\n"};
    return take_file(folder, rel, range);
  }
  return file_under(ctx.ui_dir, path, ctx);
}

bool host_header_allowed(std::string_view host) {
  if (host.empty()) return true;
  return origin_allowed("http://" + std::string(host));
}

}  // namespace vk
