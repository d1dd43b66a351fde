/*
 * Answers HTTP requests on blocking sockets, each connection looping in its own handler. A pass
 * reads one request through a stream adapter that switches from the idle to the request deadline,
 * claims an established slot, picks a refusal or a routed reply, and writes it serialised as one
 * string. The connection then goes back to waiting or ends. The buffer outlives each pass, so
 * bytes read past one request begin the next.
 */
#include "server/http_server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <iostream>
#include <sstream>

#include "server/platform.hpp"
#include "server/ws_conn.hpp"

namespace vk {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

// 1 MiB (1,048,576 bytes). A larger body makes the read fail, which is answered 400.
constexpr std::size_t BODY_LIMIT = 1 << 20;

// A blocking read stream over the socket that keeps the connection's
// deadlines: until a request's first byte arrives the idle deadline holds,
// from then on the request deadline, however slowly the bytes trickle in.
struct TimedReadStream {
  TcpListener::Socket& sock;
  Deadline& deadline;
  std::chrono::milliseconds request_timeout;
  bool request_started = false;
  using executor_type = asio::any_io_executor;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    // Fills only the first non-empty buffer. A short read is fine, because the parser asks again
    // until the request is complete.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      const std::size_t n = vk::read_some(sock, static_cast<std::uint8_t*>(b.data()), b.size(), &deadline);
      if (n > 0) {
        if (!request_started) start_request();
        ec = {};
        return n;
      }
      // A read of 0 bytes carries no cause, so the deadline decides: passed means timed out,
      // otherwise the peer counts as gone.
      ec = deadline.active() && deadline.remaining_ms() == 0
               ? boost::system::error_code(asio::error::timed_out)
               : boost::system::error_code(asio::error::eof);
      return 0;
    }
    // Reached only when every buffer is empty, which is a successful read of nothing.
    ec = {};
    return 0;
  }
  // Beast's synchronous stream requirements ask for a throwing overload beside the error-code one.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Runs once per request. Later reads leave the deadline alone, so trickling bytes cannot extend
  // it.
  void start_request() {
    request_started = true;
    deadline.set_after(request_timeout);
  }
};

std::string http_date() {
  const std::tm tm = platform::utc_now();
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Content-Length is taken from the body before a HEAD reply drops it, so HEAD announces the length
// GET would send. `version` is Beast's form: 11 means HTTP/1.1.
http::response<http::string_body> make_response(HttpReply reply, bool head, unsigned version,
                                                bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, SERVER_NAME);
  res.set(http::field::date, http_date());
  res.set(http::field::content_type, reply.content_type);
  res.set(http::field::content_length, std::to_string(reply.body.size()));
  if (reply.accepts_ranges) res.set(http::field::accept_ranges, "bytes");
  if (!reply.content_range.empty()) res.set(http::field::content_range, reply.content_range);
  res.set(http::field::cache_control, "no-store");
  // No other site may frame the rack (clickjacking).
  res.set(http::field::x_frame_options, "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.keep_alive(keep_alive);
  if (!head) res.body() = std::move(reply.body);
  return res;
}

}  // namespace

RackHTTPServer::RackHTTPServer(const std::string& host, int port, HttpHost& api, int ws_port, bool verbose,
                               std::filesystem::path ui_dir, const ServerLimits& limits)
    : limits_(limits),
      listener_(host, port, limits.max_connections, limits.max_waiting),
      ctx_{api, 0, ws_port, std::move(ui_dir)},
      verbose_(verbose) {
  // Port 0 asks for an ephemeral port, so the number is read back from the bound listener.
  ctx_.http_port = listener_.port();
}

void RackHTTPServer::serve_forever() {
  listener_.serve(
      [this](const TcpListener::SocketPtr& sock, TcpListener::Slot& slot) { handle(*sock, slot); });
}

void RackHTTPServer::handle(TcpListener::Socket& sock, TcpListener::Slot& slot) {
  configure_socket(sock);
  Deadline deadline;
  TimedReadStream in{sock, deadline, limits_.request_timeout};
  beast::flat_buffer buffer;
  for (;;) {
    // Bytes already buffered (a pipelined request) start the next request.
    deadline.set_after(limits_.idle_timeout);
    in.request_started = false;
    // A request already in the buffer may parse without any socket read, so its deadline has to be
    // started here.
    if (buffer.size() > 0) in.start_request();
    // A parser handles a single message, hence a new one for each pass.
    http::request_parser<http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    boost::system::error_code ec;
    http::read(in, buffer, parser, ec);
    // The peer closed between requests, so nobody is owed an answer. A request cut off midway
    // gives a different error and falls through to the 400 below.
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return;
    if (ec) {
      // A time-out or reset before a request; a request that missed its
      // deadline is not answered either.
      if ((buffer.size() == 0 && !parser.got_some()) || ec == asio::error::timed_out) return;
      std::ostringstream os;
      os << make_response({400, "text/plain; charset=utf-8", "bad request\n"}, false, 11, false);
      write_all(sock, os.str());
      return;
    }
    deadline.clear();
    // Claimed only once a whole request has arrived, so slow senders count against the waiting
    // cap, not the established one.
    if (!slot.establish()) return;
    // Refers into the parser, which must live until the log line below has been written.
    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    HttpReply reply;
    if (req.count(http::field::host) > 1) {
      // Two Host headers are how requests are smuggled past a check of the
      // first one.
      reply = {400, "text/plain; charset=utf-8", "bad request\n"};
    } else if (req.method() != http::verb::get && !head) {
      reply = {501, "text/plain; charset=utf-8", "not implemented\n"};
    } else if (!host_header_allowed(std::string(req[http::field::host]))) {
      reply = {403, "text/plain; charset=utf-8", "forbidden\n"};
    } else {
      // A failure while building an API body ends the connection unanswered.
      reply = route_get(std::string(req.target()), ctx_, std::string(req[http::field::range]));
    }
    // A 400 closes the connection, including one from a bad escape in a take's name; 403, 404 and
    // 501 leave it open if the client wants that.
    const bool keep = req.keep_alive() && reply.status != 400;
    // Size and status are saved now because the reply is moved away below. For HEAD the logged
    // size is that of the omitted body.
    const std::size_t size = reply.body.size();
    std::ostringstream os;
    const int status = reply.status;
    os << make_response(std::move(reply), head, req.version(), keep);
    const bool ok = write_all(sock, os.str());
    if (verbose_) {
      std::ostringstream line;
      line << "  http \"" << req.method_string() << ' ' << req.target() << " HTTP/" << req.version() / 10
           << '.' << req.version() % 10 << "\" " << status << ' ' << size << '\n';
      std::cerr << line.str() << std::flush;
    }
    if (!ok || !keep) return;
    // Gives up the established place while idle; the next request must claim one again.
    slot.wait_again();
  }
}

}  // namespace vk
