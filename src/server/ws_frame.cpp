#include "server/ws_frame.hpp"

#include <openssl/evp.h>

namespace vk {

std::string accept_key(std::string_view client_key) {
  std::string text(client_key);
  text.append(WS_GUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string encode_frame(std::string_view payload, int opcode) {
  std::string out;
  const std::uint64_t n = payload.size();
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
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

std::optional<Frame> FrameReader::read_frame() {
  for (;;) {
    auto head = in_.read_exact(2);
    if (!head) return std::nullopt;
    const auto b0 = static_cast<unsigned char>((*head)[0]);
    const auto b1 = static_cast<unsigned char>((*head)[1]);
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      auto ext = in_.read_exact(length == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      length = big_endian(*ext);
    }
    if (length > MAX_FRAME) return std::nullopt;
    std::string key;
    if (masked) {
      auto k = in_.read_exact(4);
      if (!k) return std::nullopt;
      key = std::move(*k);
    }
    std::string payload;
    if (length > 0) {
      auto p = in_.read_exact(static_cast<std::size_t>(length));
      if (!p) return std::nullopt;
      payload = std::move(*p);
    }
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    if (is_control(opcode)) return Frame{opcode, std::move(payload)};

    if (!collecting_) {
      collecting_ = true;
      message_opcode_ = opcode;
      pending_.clear();
    }
    if (pending_.size() + payload.size() > MAX_MESSAGE) return std::nullopt;
    pending_.append(payload);
    if (fin) {
      collecting_ = false;
      Frame out{message_opcode_, std::move(pending_)};
      pending_.clear();
      return out;
    }
  }
}

}  // namespace vk
