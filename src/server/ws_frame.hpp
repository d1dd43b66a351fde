#pragma once
// The WebSocket wire format, server side: the accept key, frame encoding and a
// frame reader that reassembles fragmented messages. Small JSON text messages
// only: no extensions, no compression, and server frames are never fragmented
// or masked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/byte_reader.hpp"
#include "server/limits.hpp"

namespace vk {

inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr int OP_CONT = 0;
inline constexpr int OP_TEXT = 1;
inline constexpr int OP_BIN = 2;
inline constexpr int OP_CLOSE = 8;
inline constexpr int OP_PING = 9;
inline constexpr int OP_PONG = 10;
/// Largest payload accepted in one received frame.
inline constexpr std::size_t MAX_FRAME = 1048576;
/// Largest message reassembled from fragments; a peer that keeps sending
/// continuation frames past this is dropped instead of exhausting memory.
inline constexpr std::size_t MAX_MESSAGE = 16 * MAX_FRAME;

/// The Sec-WebSocket-Accept value: Base64 of SHA-1(client_key + WS_GUID).
std::string accept_key(std::string_view client_key);

/// One complete, unmasked server frame with FIN set.
std::string encode_frame(std::string_view payload, int opcode = OP_TEXT);

/// One message or one control frame as read from a client.
struct Frame {
  int opcode = OP_TEXT;
  std::string payload;
};

/// What a connection's frame reader must keep to; both parts are optional.
struct FrameLimits {
  /// The connection's deadline (the one its byte source honours): set when
  /// the first byte of a message arrives, to `message_timeout` later, and
  /// cleared when the reader waits for the next message.
  Deadline* deadline = nullptr;
  std::chrono::milliseconds message_timeout{0};
  /// The server's shared reassembly memory.
  ReassemblyBudget* budget = nullptr;
};

/// Reads client frames from one connection. The fragments of a message that is
/// still being collected belong to the reader and persist between calls, so a
/// control frame between two fragments is delivered at once and the message
/// still arrives whole afterwards.
class FrameReader {
 public:
  explicit FrameReader(ByteReader& in, FrameLimits limits = {}) : in_(in), limits_(limits) {}
  /// Gives back the reassembly memory it holds.
  ~FrameReader() { hold(0); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  /// The next message or control frame; no value at end of stream, on a
  /// truncated frame, on a frame declaring more than MAX_FRAME bytes or one
  /// the reassembly budget has no room for (its payload is then not read),
  /// and once the message deadline has passed. Blocks.
  std::optional<Frame> read_frame();

 private:
  // Holds `bytes` of message data: the part beyond the connection's free
  // allowance is charged to the budget. False when the budget has no room.
  bool hold(std::size_t bytes);

  ByteReader& in_;
  FrameLimits limits_;
  bool collecting_ = false;
  int message_opcode_ = OP_TEXT;
  std::string pending_;
  std::size_t charged_ = 0;
};

/// True for close, ping, pong and the reserved control opcodes (8-15).
inline bool is_control(int opcode) { return (opcode & 0x8) != 0; }

}  // namespace vk
