/*
 * Gives the server tests blocking clients whose reads give up after a time-out instead of hanging
 * a test. The base is a loopback TCP connection that tries a non-blocking receive first and polls
 * only when nothing is there. A one-shot HTTP exchange and a WebSocket client are built on it. The
 * WebSocket client keeps bytes it has received but not yet used in `pending_`, which the handshake
 * fills first and the frame reader drains, so no byte is lost between the two. Time-outs and
 * closed connections both show up as empty or null results, while failures to connect or write
 * throw.
 */
#include "net_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace vk::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The socket is built on `io_`, so `io_` must stay declared before it in the class.
TcpClient::TcpClient(int port) : sock_(io_) {
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // Small writes go out at once instead of being gathered, which matters to tests that time single
  // bytes.
  sock_.set_option(tcp::no_delay(true));
}

void TcpClient::write(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

bool TcpClient::wait_readable(int timeout_ms) {
  pollfd p{sock_.native_handle(), POLLIN, 0};
  // A hang-up or socket error also makes poll return a positive count, so a closed peer counts as
  // readable and the next receive tells what happened. Zero (time-out) and -1 (poll failure) both
  // give false.
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::string TcpClient::read_some(std::size_t n, int timeout_ms) {
  char buf[65536];
  // One call returns at most the size of the stack buffer, so callers that want more have to loop.
  n = std::min(n, sizeof buf);
  // Take what is already there without waiting; wait only when nothing is.
  ssize_t got = ::recv(sock_.native_handle(), buf, n, MSG_DONTWAIT);
  // Only "nothing there yet" leads to a wait. A result of 0 is end of stream and falls through to
  // the empty string at once, as does any other error.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!wait_readable(timeout_ms)) return "";
    got = ::recv(sock_.native_handle(), buf, n, MSG_DONTWAIT);
  }
  return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

std::string TcpClient::read_exact(std::size_t n, int timeout_ms) {
  std::string out;
  // One deadline covers all the partial reads. Each pass hands `read_some` only the time left, so
  // a peer that sends slowly cannot stretch the call.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) break;
    std::string part = read_some(n - out.size(), left);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

// The time-out restarts with each chunk: it bounds the silence between chunks, not the whole call.
std::string TcpClient::read_all(int timeout_ms) {
  std::string out;
  for (;;) {
    std::string part = read_some(65536, timeout_ms);
    if (part.empty()) return out;
    out += part;
  }
}

// Bytes that arrive meanwhile are read and thrown away, since the end of stream lies behind them.
// Do not expect to read frames after this call. A reset counts as closed, like an orderly end.
bool TcpClient::closed_by_peer(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    // Waiting in 50 ms slices lets the loop look at the deadline again, and the blocking read
    // below runs only once there is something to report.
    if (!wait_readable(50)) continue;
    char c[4096];
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(c), ec);
    if (ec || n == 0) return true;
  }
  return false;
}

void TcpClient::shutdown_write() {
  boost::system::error_code ec;
  // The error code is taken and ignored, so a connection that is already gone does not throw. The
  // receiving side stays open for the rest of the answer.
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

std::string HttpResult::header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string want = lower(name) + ":";
  std::size_t pos = 0;
  // The search starts at the first line break, so the status line is never taken for a header.
  // Each pass leaves `pos` at the start of a line, and the next search finds that line's end.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // The colon is part of `want`, so asking for "Content" does not match "Content-Type". The
    // first matching line wins.
    if (lower(line).rfind(want, 0) == 0) {
      std::string v = line.substr(want.size());
      // For a value that is empty or all spaces the search gives npos, and the erase then clears
      // the whole string.
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
  }
  return "";
}

HttpResult http_request(int port, const std::string& method, const std::string& target,
                        const std::string& extra_headers) {
  TcpClient c(port);
  c.write(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nConnection: close\r\n" + extra_headers + "\r\n");
  std::string all = c.read_all();
  HttpResult r;
  const std::size_t split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  r.body = split == std::string::npos ? "" : all.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9. With no answer at all the
  // head is empty and the status stays 0.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

WsClient::WsClient(int port, const std::string& origin, int timeout_ms) : tcp_(port) {
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  tcp_.write(req + "\r\n");
  std::string got;
  // The answer may come in several pieces, so reading goes on until the blank line that ends the
  // headers, or until the peer closes or falls silent.
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string part = tcp_.read_some(65536, timeout_ms);
    if (part.empty()) break;
    got += part;
  }
  const std::size_t split = got.find("\r\n\r\n");
  response_ = got.substr(0, split == std::string::npos ? got.size() : split + 4);
  // The server's first frames can arrive in the same read as the handshake answer. They are kept
  // here for `read_frame`.
  if (split != std::string::npos) pending_ = got.substr(split + 4);
  // A refused upgrade does not throw. Tests look at `upgraded()` and the stored answer instead.
  upgraded_ = response_.rfind("HTTP/1.1 101", 0) == 0;
}

void WsClient::send_frame(int opcode, const std::string& payload, bool fin) {
  // The fixed seed makes the masking keys repeat from run to run. The generator is shared by all
  // clients on a thread.
  static thread_local std::mt19937 rng(12345);
  std::string f;
  // The longest frame header is 14 bytes: 2 fixed, 8 of extended length and 4 of masking key.
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    // Lengths from 126 to 65535 use the marker 126 and two bytes, high byte first. A 300-byte
    // payload gives 0xFE, 0x01, 0x2C.
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  char key[4];
  for (char& k : key) k = static_cast<char>(rng() & 0xFF);
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  tcp_.write(f);
}

// Nothing is removed from `pending_` until a whole frame is there, so after a time-out a later
// call picks up the same frame where it stopped. The time-out applies to each read, not to the
// frame.
std::optional<std::pair<int, std::string>> WsClient::read_frame(int timeout_ms) {
  auto need = [&](std::size_t n) {
    while (pending_.size() < n) {
      std::string part = tcp_.read_some(65536, timeout_ms);
      if (part.empty()) return false;
      pending_ += part;
    }
    return true;
  };
  if (!need(2)) return std::nullopt;
  const int opcode = static_cast<unsigned char>(pending_[0]) & 0x0F;
  // Server frames carry no masking key, so the payload follows the length directly. For example
  // 0x81 0x7E 0x01 0x2C gives opcode 1, length 300 and header 4, and 304 bytes are needed.
  std::uint64_t len = static_cast<unsigned char>(pending_[1]) & 0x7F;
  std::size_t header = 2;
  if (len == 126) {
    if (!need(4)) return std::nullopt;
    len = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
    header = 4;
  } else if (len == 127) {
    if (!need(10)) return std::nullopt;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(pending_[i]);
    header = 10;
  }
  if (!need(header + len)) return std::nullopt;
  std::string payload = pending_.substr(header, len);
  pending_.erase(0, header + len);  // small buffers: the erase stays cheap
  return std::make_pair(opcode, payload);
}

Json WsClient::read_json(int timeout_ms) {
  auto f = read_frame(timeout_ms);
  if (!f) return nullptr;
  // Anything but a text frame is wrapped with its opcode, so a test can tell a pong (10) or a
  // close (8) from a JSON message.
  if (f->first != 1) return Json{{"__opcode", f->first}, {"payload", f->second}};
  return Json::parse(f->second);
}

Json WsClient::read_until(const std::string& type, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    Json j = read_json(timeout_ms);
    // Null means the stream ended or went silent, so there is no point in reading on. Frames of
    // other types are dropped and cannot be read again.
    if (j.is_null()) return nullptr;
    if (j.is_object() && j.value("type", "") == type) return j;
  }
  return nullptr;
}

}  // namespace vk::test
