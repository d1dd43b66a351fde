#include "server/ws_server.hpp"

#include "server/byte_reader.hpp"
#include "server/utf8.hpp"
#include "server/ws_conn.hpp"
#include "server/ws_frame.hpp"
#include "server/ws_handshake.hpp"

namespace vk {

WSServer::WSServer(const std::string& host, int port, WsHost& host_api, const ServerLimits& limits)
    : limits_(limits),
      budget_(limits.reassembly_budget, limits.reassembly_free_bytes),
      listener_(host, port, limits.max_connections, limits.max_waiting),
      host_(host_api) {}

void WSServer::serve_forever() {
  listener_.serve(
      [this](const TcpListener::SocketPtr& sock, TcpListener::Slot& slot) { handle(sock, slot); });
}

void WSServer::handle(const TcpListener::SocketPtr& sock, TcpListener::Slot& slot) {
  WsHost& host = host_;
  configure_socket(*sock);
  Deadline deadline;
  ByteReader reader(
      [sock, &deadline](std::uint8_t* buf, std::size_t n) { return read_some(*sock, buf, n, &deadline); });
  // The whole handshake must arrive in time, however slowly its bytes come.
  deadline.set_after(limits_.handshake_timeout);
  Handshake hs = read_handshake(reader);
  deadline.clear();
  if (hs.outcome == HandshakeOutcome::Closed) return;
  // Past the cap of established clients the connection ends unanswered.
  if (hs.outcome == HandshakeOutcome::Accepted && !slot.establish()) return;
  if (!write_all(*sock, hs.response) || hs.outcome != HandshakeOutcome::Accepted) return;

  auto conn = std::make_shared<WSConn>(sock);
  conn->start_writer();
  try {
    host.welcome(conn);
    FrameReader frames(reader, FrameLimits{&deadline, limits_.message_timeout, &budget_});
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
