#include "server/ws_server.hpp"

#include "server/byte_reader.hpp"
#include "server/utf8.hpp"
#include "server/ws_conn.hpp"
#include "server/ws_frame.hpp"
#include "server/ws_handshake.hpp"

namespace vk {

namespace {
constexpr int HANDSHAKE_TIMEOUT_S = 10;
}  // namespace

WSServer::WSServer(const std::string& host, int port, WsHost& host_api)
    : listener_(host, port), host_(host_api) {}

void WSServer::serve_forever() {
  listener_.serve([this](const TcpListener::SocketPtr& sock) { handle(sock, host_); });
}

void WSServer::handle(const TcpListener::SocketPtr& sock, WsHost& host) {
  configure_socket(*sock);
  ByteReader reader([sock](std::uint8_t* buf, std::size_t n) { return read_some(*sock, buf, n); });
  // A peer that opens a connection and never completes the handshake does not
  // keep its thread; an upgraded client may stay idle as long as it likes.
  set_receive_timeout(*sock, HANDSHAKE_TIMEOUT_S);
  Handshake hs = read_handshake(reader);
  set_receive_timeout(*sock, 0);
  if (hs.outcome == HandshakeOutcome::Closed) return;
  if (!write_all(*sock, hs.response) || hs.outcome != HandshakeOutcome::Accepted) return;

  auto conn = std::make_shared<WSConn>(sock);
  conn->start_writer();
  try {
    host.welcome(conn);
    FrameReader frames(reader);
    while (conn->alive()) {
      auto frame = frames.read_frame();
      if (!frame) break;
      if (frame->opcode == OP_CLOSE) {
        conn->send_raw(encode_frame("", OP_CLOSE));
        break;
      }
      if (frame->opcode == OP_PING) {
        conn->send_raw(encode_frame(frame->payload, OP_PONG));
      } else if (frame->opcode == OP_TEXT) {
        host.on_message(conn, utf8_replace_invalid(frame->payload));
      }
      // Pongs, binary messages, messages begun by a continuation frame and
      // unknown opcodes are ignored.
    }
  } catch (...) {
    // A failure of the host ends only this connection.
  }
  // Let the last frames (a close answer, a final reply) reach the wire.
  conn->finish();
  conn->mark_dead();
  host.remove_client(conn);
}

}  // namespace vk
