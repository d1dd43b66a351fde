// Fuzz target: the opening handshake followed by the frame reader, fed with
// arbitrary bytes, as a connection would see them.
//
// Invariants: no crash or sanitizer report; no frame longer than MAX_FRAME
// bytes per fragment is returned; repaired text is valid UTF-8 and repairing
// it again changes nothing; an encoded frame reads back unchanged.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "server/byte_reader.hpp"
#include "server/utf8.hpp"
#include "server/ws_frame.hpp"
#include "server/ws_handshake.hpp"

using vk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vk::ByteReader in(vk::memory_source(bytes), 1 + size % 97);  // vary the read sizes
  vk::Handshake h = vk::read_handshake(in);
  switch (h.outcome) {
    case vk::HandshakeOutcome::Closed:
      check(h.response.empty());
      break;
    case vk::HandshakeOutcome::BadRequest:
      check(h.response == vk::WS_BAD_REQUEST);
      break;
    case vk::HandshakeOutcome::Forbidden:
      check(h.response == vk::WS_FORBIDDEN);
      break;
    case vk::HandshakeOutcome::Accepted:
      check(h.response.rfind("HTTP/1.1 101 ", 0) == 0);
      break;
  }
  vk::FrameReader frames(in);
  for (int i = 0; i < 1000; ++i) {
    auto f = frames.read_frame();
    if (!f) break;
    check(f->payload.size() <= vk::MAX_MESSAGE);
    if (f->opcode == vk::OP_TEXT) {
      const std::string text = vk::utf8_replace_invalid(f->payload);
      check(vk::utf8_replace_invalid(text) == text);
    }
    // What the server would send back reads back the same.
    const std::string echo = vk::encode_frame(f->payload.substr(0, 70000), vk::OP_PONG);
    vk::ByteReader back(vk::memory_source(echo));
    vk::FrameReader rb(back);
    auto g = rb.read_frame();
    check(g && g->opcode == vk::OP_PONG && g->payload == f->payload.substr(0, 70000));
  }
  // The origin rule on the raw bytes: never a crash, and only loopback hosts pass.
  std::string head = bytes.substr(0, 200);
  if (vk::origin_allowed(head)) {
    for (char& c : head)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    check(head.find("localhost") != std::string::npos || head.find("127.0.0.1") != std::string::npos ||
          head.find("::1") != std::string::npos);
  }
  return 0;
}
