#include "server/ws_conn.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "server/ws_frame.hpp"

namespace vk {

namespace {
// A client that has not taken a frame for this long is treated as gone.
constexpr int SEND_TIMEOUT_S = 5;
}  // namespace

bool WSConn::send(const Json& obj) {
  if (obj.is_string()) return send_text(obj.get_ref<const std::string&>());
  std::string text;
  try {
    text = dump_json(obj);
  } catch (const Json::type_error&) {
    // Text that is not valid UTF-8 is sent with replacement characters.
    text = obj.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  return send_text(text);
}

bool WSConn::send_text(std::string_view text) { return send_raw(encode_frame(text, OP_TEXT)); }

bool WSConn::send_raw(std::string_view frame) {
  if (!alive_.load()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!write_all(*sock_, frame)) {
    alive_.store(false);
    return false;
  }
  return true;
}

void WSConn::close() {
  alive_.store(false);
  boost::system::error_code ec;
  sock_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

bool write_all(boost::asio::ip::tcp::socket& sock, std::string_view data) {
  // Plain send() on the native handle: Asio's blocking write would wait out the
  // socket's send time-out in poll() instead of failing.
  const int fd = sock.native_handle();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void configure_socket(boost::asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  timeval tv{SEND_TIMEOUT_S, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::size_t read_some(boost::asio::ip::tcp::socket& sock, std::uint8_t* buf, std::size_t n) {
  boost::system::error_code ec;
  std::size_t got = sock.read_some(boost::asio::buffer(buf, n), ec);
  return ec ? 0 : got;
}

}  // namespace vk
