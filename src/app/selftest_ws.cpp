/*
 * Speaks just enough HTTP and WebSocket over loopback to exercise a local server. The HTTP GET
 * runs as one asynchronous chain on an io_context of its own. The WebSocket client connects and
 * upgrades in its constructor, after which send() writes masked text frames and receive() and
 * wait_for() turn incoming frames into JSON. Handshake bytes and frames alike come in through
 * read_exact(), which takes an absolute deadline so that several reads can share one time limit.
 */
#include "app/selftest_ws.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <random>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"

namespace vk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed by RFC 6455: the server appends it to the client's key before hashing, so both ends must
// use exactly this text.
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 gives 4 characters per started group of 3 bytes: 16 bytes make 24 characters, 20 make 28.
// EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len);
  return out;
}

// RFC 6455 requires a client to mask each frame with a fresh unpredictable key, so callers ask for
// new bytes per frame.
std::array<unsigned char, 4> mask_bytes() {
  static std::random_device rd;
  std::array<unsigned char, 4> m{};
  for (auto& b : m) b = static_cast<unsigned char>(rd());
  return m;
}

}  // namespace

PageReply selftest_http_get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  // Beast's stream time-out applies to asynchronous operations only, so the
  // exchange runs as one chain of them under a single expiry.
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code failure;
  // Set once, before the first operation: connect, write and read all draw on this one allowance.
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](beast::error_code ec) {
                         if (ec) {
                           failure = ec;
                           return;
                         }
                         http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                           if (ec) {
                             failure = ec;
                             return;
                           }
                           http::async_read(stream, buf, res,
                                            [&](beast::error_code ec, std::size_t) { failure = ec; });
                         });
                       });
  // Returns once the chain has no handler left. The handlers hold references to the locals above,
  // so those must outlive this call.
  io.run();
  if (failure == beast::error::timeout) throw RuntimeError("GET " + target + ": timed out");
  if (failure) throw RuntimeError("GET " + target + ": " + failure.message());
  // The reply is already complete here, so a failing shutdown is ignored.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return {static_cast<int>(res.result_int()), res.body()};
}

// If anything below throws, the destructor does not run and no close frame is sent; sock_ still
// closes its descriptor as a member.
SelftestWS::SelftestWS(int port, std::chrono::milliseconds timeout) : sock_(io_) {
  const auto deadline = Clock::now() + timeout;
  boost::system::error_code ec;
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) throw RuntimeError("websocket connect failed: " + ec.message());
  std::random_device rd;
  unsigned char raw[16];
  for (auto& b : raw) b = static_cast<unsigned char>(rd());
  const std::string key = base64(raw, 16);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(sock_, asio::buffer(req));
  std::string head;
  char c;
  // Reads one byte at a time so that nothing past the blank line is consumed: a frame sent right
  // behind the headers stays in the socket for receive(). The size cap stops a server that never
  // ends its headers.
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    read_exact(&c, 1, deadline);
    head += c;
  }
  std::string status = head.substr(0, head.find("\r\n"));
  if (status.find("101") == std::string::npos)
    throw RuntimeError("websocket handshake failed: " + repr_str(status));
  std::string accept;
  // Starts after the status line. The closing blank line has no colon and is skipped like any
  // other line without one.
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are case-insensitive, so they are compared in lower case.
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trim(std::string_view(line).substr(colon + 1));
    if (name == "sec-websocket-accept") accept = value;
  }
  // The expected answer is base64(SHA-1(key + GUID)), taken over the key's base64 text and not its
  // 16 raw bytes.
  const std::string joined = key + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  if (accept != base64(digest, SHA_DIGEST_LENGTH))
    throw RuntimeError("Sec-WebSocket-Accept mismatch -- not RFC 6455");
}

SelftestWS::~SelftestWS() { close(); }

void SelftestWS::read_exact(void* data, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(data);
  size_t got = 0;
  while (got < n) {
    // Checked before every read, so a server trickling single bytes cannot stretch the limit.
    if (Clock::now() >= deadline) throw RuntimeError("timed out");
    boost::system::error_code ec;
    // Poll with a short wait so the deadline is honoured without async machinery.
    sock_.non_blocking(true);
    // May deliver fewer bytes than asked for; the loop continues at p + got until n have arrived.
    size_t k = sock_.read_some(asio::buffer(p + got, n - got), ec);
    sock_.non_blocking(false);
    if (ec == asio::error::would_block) {
      // Wait for data, but never past the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so 0.4 ms left becomes 0; adding 1 makes poll really wait
      // instead of spinning until the deadline.
      const int wait_ms = static_cast<int>(std::max<long long>(0, left.count()) + 1);
#ifdef _WIN32
      WSAPOLLFD pfd{sock_.native_handle(), POLLRDNORM, 0};
      ::WSAPoll(&pfd, 1, wait_ms);
#else
      pollfd pfd{sock_.native_handle(), POLLIN, 0};
      ::poll(&pfd, 1, wait_ms);
#endif
      continue;
    }
    // An orderly end of stream arrives here as an error too, so it is reported the same way as a
    // reset.
    if (ec) throw RuntimeError("websocket closed");
    got += k;
  }
}

void SelftestWS::send(const Json& message) {
  const std::string payload = dump_json(message);
  std::string frame;
  // FIN bit plus opcode 1: a complete text message in a single frame.
  frame += static_cast<char>(0x81);
  const size_t n = payload.size();
  // The second byte carries the mask bit and a 7-bit length; 126 and 127 announce a 2-byte or
  // 8-byte big-endian length instead. A payload of 300 bytes gives 0xFE, 0x01, 0x2C.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  auto mask = mask_bytes();
  frame.append(reinterpret_cast<const char*>(mask.data()), 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  asio::write(sock_, asio::buffer(frame));
}

Json SelftestWS::receive(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so skipped pings and pongs do not extend it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    unsigned char hdr[2];
    read_exact(hdr, 2, deadline);
    uint64_t len = hdr[1] & 0x7f;
    if (len == 126) {
      unsigned char ext[2];
      read_exact(ext, 2, deadline);
      len = (static_cast<uint64_t>(ext[0]) << 8) | ext[1];
    } else if (len == 127) {
      unsigned char ext[8];
      read_exact(ext, 8, deadline);
      len = 0;
      for (unsigned char b : ext) len = (len << 8) | b;
    }
    std::string payload(len, '\0');
    if (len) read_exact(payload.data(), len, deadline);
    // Looked at only after the payload has been read, so that skipping a ping or pong leaves the
    // stream at the start of the next frame.
    const int opcode = hdr[0] & 0x0f;
    if (opcode == 0x8) throw RuntimeError("server closed");
    if (opcode == 0x9 || opcode == 0xA) continue;
    return parse_json(payload);
  }
}

Json SelftestWS::wait_for(const std::string& type, double timeout_s) {
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  Json seen = Json::array();
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // At least 50 ms is granted even when less remains, so the last wait can run slightly past the
    // end. A silent server ends in the exception from receive(), not in the one below.
    Json frame = receive(std::max(left, std::chrono::milliseconds(50)));
    // A frame that is no object or has no type is noted as null, which never equals the wanted
    // string.
    Json t = frame.is_object() && frame.contains("type") ? frame["type"] : Json(nullptr);
    seen.push_back(t);
    if (t == type) return frame;
  }
  throw RuntimeError("no " + repr_str(type) + " frame in " + repr_float(timeout_s) + "s; saw " + repr(seen));
}

void SelftestWS::close() {
  if (closed_) return;
  // Set before the write so that the destructor's call after an explicit close() does nothing.
  closed_ = true;
  boost::system::error_code ec;
  auto mask = mask_bytes();
  // FIN plus opcode 8, then the mask bit with length 0; the mask key is present even though there
  // is no payload to mask.
  unsigned char frame[6] = {0x88, 0x80, mask[0], mask[1], mask[2], mask[3]};
  asio::write(sock_, asio::buffer(frame, 6), ec);
  sock_.close(ec);
}

}  // namespace vk
