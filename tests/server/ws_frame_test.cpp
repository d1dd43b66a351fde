/*
 * Checks the WebSocket frame code in both directions: the bytes from encode_frame are compared
 * with literal headers, and hand-built client bytes are fed to FrameReader. client_frame builds
 * the wire form, a ByteReader serves it, and read_frame returns a frame, or an empty optional when
 * the stream ends or the frame is refused. Most read tests go through read_one, which starts a new
 * reader each time. The reassembly test keeps one reader, because a half-received message has to
 * survive from one call to the next.
 */
#include "server/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "server/byte_reader.hpp"

namespace vk {
namespace {

std::string client_frame(int opcode, const std::string& payload, bool fin = true, bool mask = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  const char m = mask ? static_cast<char>(0x80) : 0;
  // Lengths are big-endian in the shortest form: 125 fits in this byte, 126 becomes the marker 126
  // then 00 7E, and 65536 needs marker 127 and eight bytes.
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  // 0xfa needs the cast: where char is signed it does not fit, and narrowing inside braces does
  // not compile.
  const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  if (mask) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(mask ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}

TEST(AcceptKey, MatchesTheRfcSample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(EncodeFrame, UsesTheShortestLengthForm) {
  struct Case {
    std::size_t n;
    std::string header;
  };
  // Headers holding a zero byte are given an explicit length, since a plain literal would end at
  // the first NUL.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.n, 'x');
    const std::string f = encode_frame(payload);
    // The total leaves no room for a four-byte key, so server frames go out unmasked. Asserting it
    // first also keeps the substr calls below in range.
    ASSERT_EQ(f.size(), c.header.size() + c.n) << c.n;
    EXPECT_EQ(f.substr(0, c.header.size()), c.header) << c.n;
    EXPECT_EQ(f.substr(c.header.size()), payload) << c.n;
  }
}

TEST(EncodeFrame, ControlFramesCarryFinAndOpcode) {
  EXPECT_EQ(encode_frame("", OP_CLOSE), std::string("\x88\x00", 2));
  // The literal is split because "\x03abc" would be read as one long hex escape.
  EXPECT_EQ(encode_frame("abc", OP_PONG), std::string("\x8a\x03"
                                                      "abc",
                                                      5));
}

std::optional<Frame> read_one(const std::string& bytes) {
  ByteReader in(memory_source(bytes));
  FrameReader r(in);
  return r.read_frame();
}

TEST(ReadFrame, UnmasksAndAcceptsUnmaskedFrames) {
  auto f = read_one(client_frame(OP_TEXT, "hello"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, OP_TEXT);
  EXPECT_EQ(f->payload, "hello");
  auto g = read_one(client_frame(OP_TEXT, "plain", true, false));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->payload, "plain");
  auto empty = read_one(client_frame(OP_TEXT, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
}

TEST(ReadFrame, ReadsEveryLengthForm) {
  for (std::size_t n : {125u, 126u, 65535u, 65536u, 70000u}) {
    std::string payload(n, 'a');
    // A repeating alphabet, unlike a constant fill, exposes shifted or swapped bytes.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto f = read_one(client_frame(OP_TEXT, payload));
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(f->payload, payload) << n;
  }
}

TEST(ReadFrame, AcceptsExactlyMaxFrame) {
  auto f = read_one(client_frame(OP_BIN, std::string(MAX_FRAME, 'z')));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), MAX_FRAME);
}

TEST(ReadFrame, RefusesAnOversizedFrameWithoutReadingItsPayload) {
  // Only the header exists; the source fails the test if asked for more.
  std::string header = client_frame(OP_TEXT, "").substr(0, 1);
  // The length is written by hand as MAX_FRAME + 1. The mask bit is set but no key follows, so the
  // refusal has to come straight after the ten header bytes.
  header += static_cast<char>(0x80 | 127);
  for (int s = 56; s >= 0; s -= 8) header.push_back(static_cast<char>(((MAX_FRAME + 1) >> s) & 0xFF));
  std::size_t served = 0;
  ByteReader in([&](std::uint8_t* buf, std::size_t n) -> std::size_t {
    if (served >= header.size()) {
      ADD_FAILURE() << "payload of an oversized frame was read";
      return 0;
    }
    std::size_t take = std::min(n, header.size() - served);
    std::memcpy(buf, header.data() + served, take);
    served += take;
    return take;
  });
  FrameReader r(in);
  EXPECT_FALSE(r.read_frame());
}

TEST(ReadFrame, RefusesA64BitLengthWithTheTopBitSet) {
  // Marker 127 with the mask bit, then 80 and seven zeros: a length of 2^63, which would be
  // negative as a signed 64-bit value.
  std::string f = "\x81\xff\x80";
  f += std::string(7, '\0');
  EXPECT_FALSE(read_one(f));
}

TEST(ReadFrame, TruncatedFramesEndTheStream) {
  const std::string whole = client_frame(OP_TEXT, "truncated payload");
  // The whole frame is 2 + 4 + 17 = 23 bytes, so the cuts fall before the frame, after one byte,
  // before the key, inside the key and one byte short of the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, whole.size() - 1})
    EXPECT_FALSE(read_one(whole.substr(0, cut))) << cut;
}

TEST(ReadFrame, ReassemblesFragmentsAroundAPing) {
  const std::string bytes = client_frame(OP_TEXT, "{\"op\": ", false) + client_frame(OP_CONT, "\"pi", false) +
                            client_frame(OP_PING, "abc") + client_frame(OP_CONT, "ng\"}", true) +
                            client_frame(OP_TEXT, "next");
  ByteReader in(memory_source(bytes));
  FrameReader r(in);
  // The ping is third on the wire but comes out first, as the text message around it is still
  // incomplete.
  auto ping = r.read_frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, OP_PING);
  EXPECT_EQ(ping->payload, "abc");
  auto msg = r.read_frame();
  ASSERT_TRUE(msg);
  // The joined message takes the opcode of its first fragment, not OP_CONT.
  EXPECT_EQ(msg->opcode, OP_TEXT);
  EXPECT_EQ(msg->payload, "{\"op\": \"ping\"}");
  auto next = r.read_frame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "next");
  EXPECT_FALSE(r.read_frame());
}

TEST(ReadFrame, AMessageBegunByAContinuationKeepsThatOpcode) {
  auto f = read_one(client_frame(OP_CONT, "orphan"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, OP_CONT);
}

TEST(ReadFrame, ControlFramesArriveWhateverTheirFinBit) {
  // Were a close without FIN held back as a fragment, the stream would end here and nothing would
  // be returned.
  auto f = read_one(client_frame(OP_CLOSE, "", false));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, OP_CLOSE);
}

}  // namespace
}  // namespace vk
