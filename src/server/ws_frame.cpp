/*
 * Computes the handshake digest, encodes outgoing frames and turns a client's byte stream into
 * whole messages. The reader parses a header, checks the declared length against the size limits
 * and the shared budget, and only then reads the payload. A control frame is returned at once,
 * while data is appended to the pending message until FIN. The pending bytes and the amount
 * charged for them outlive a call, so one reader must stay with its connection.
 */
#include "server/ws_frame.hpp"

#include <openssl/evp.h>

namespace vk {

std::string accept_key(std::string_view client_key) {
  std::string text(client_key);
  text.append(WS_GUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  // Base64 gives four characters for every three bytes, rounded up, plus a NUL that the returned
  // length leaves out. The 20-byte SHA-1 digest becomes 28 characters.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string encode_frame(std::string_view payload, int opcode) {
  std::string out;
  const std::uint64_t n = payload.size();
  // The longest header is 10 bytes: two fixed ones and an 8-byte length.
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    // A payload of 300 bytes is announced as 126, 0x01, 0x2C.
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

namespace {

std::uint64_t big_endian(const std::string& bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

}  // namespace

// The argument is the new total, not an increment, so only the difference from charged_ moves.
// With 100 bytes free, hold(150) takes 50, hold(120) then gives back 30 and hold(0) the last 20. A
// refusal leaves charged_ as it was.
bool FrameReader::hold(std::size_t bytes) {
  if (!limits_.budget) return true;
  const std::size_t free = limits_.budget->free_per_connection();
  const std::size_t want = bytes > free ? bytes - free : 0;
  if (want > charged_) {
    if (!limits_.budget->take(want - charged_)) return false;
  } else {
    limits_.budget->give_back(charged_ - want);
  }
  charged_ = want;
  return true;
}

std::optional<Frame> FrameReader::read_frame() {
  for (;;) {
    // Between messages a client may stay silent as long as it likes; once a
    // message has begun, all of it must arrive before the deadline.
    if (!collecting_ && limits_.deadline) limits_.deadline->clear();
    auto first = in_.read_exact(1);
    if (!first) return std::nullopt;
    if (!collecting_ && limits_.deadline) limits_.deadline->set_after(limits_.message_timeout);
    auto second = in_.read_exact(1);
    if (!second) return std::nullopt;
    const auto b0 = static_cast<unsigned char>((*first)[0]);
    const auto b1 = static_cast<unsigned char>((*second)[0]);
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      auto ext = in_.read_exact(length == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      length = big_endian(*ext);
    }
    // Checked before the length is added or cast, so a huge 64-bit value cannot overflow either
    // step.
    if (length > MAX_FRAME) return std::nullopt;
    const bool control = is_control(opcode);
    if (!control && pending_.size() + length > MAX_MESSAGE) return std::nullopt;
    if (!hold(pending_.size() + static_cast<std::size_t>(length))) return std::nullopt;
    std::string key;
    if (masked) {
      auto k = in_.read_exact(4);
      if (!k) return std::nullopt;
      key = std::move(*k);
    }
    auto unmask = [&](std::string& s, std::size_t from) {
      // The mask restarts with each frame, hence the index counts from where this fragment begins.
      if (masked)
        for (std::size_t i = from; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key[(i - from) % 4]);
    };
    if (control) {
      std::string payload;
      if (!in_.append_exact(payload, static_cast<std::size_t>(length))) return std::nullopt;
      unmask(payload, 0);
      // Releases the control payload's share; fragments still pending stay charged.
      hold(pending_.size());
      return Frame{opcode, std::move(payload)};
    }

    if (!collecting_) {
      collecting_ = true;
      message_opcode_ = opcode;
      pending_.clear();
    }
    // Read straight into the message: no second copy of a large fragment.
    const std::size_t from = pending_.size();
    if (!in_.append_exact(pending_, static_cast<std::size_t>(length))) return std::nullopt;
    unmask(pending_, from);
    if (fin) {
      collecting_ = false;
      Frame out{message_opcode_, std::move(pending_)};
      // A moved-from string has unspecified contents, and the next frame's checks rely on its
      // size.
      pending_.clear();
      hold(0);
      return out;
    }
  }
}

}  // namespace vk
