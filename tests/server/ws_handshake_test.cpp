/*
 * Tests the opening HTTP exchange of a WebSocket connection, the origin rule it applies, and the
 * repair of invalid UTF-8. Requests are plain strings that shake passes through a ByteReader to
 * read_handshake, so no socket is needed. The result pairs an outcome with the exact bytes to send
 * back: 101 when accepted, 400 when malformed, 403 for a refused origin, and nothing when the peer
 * sent nothing. The origin table and the repair table call their functions directly.
 */
#include "server/ws_handshake.hpp"

#include <gtest/gtest.h>

#include "server/byte_reader.hpp"
#include "server/utf8.hpp"
#include "server/ws_frame.hpp"

namespace vk {
namespace {

TEST(OriginRule, AdmitsOnlyLoopbackPages) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The whole host has to match, so a loopback name used as a prefix of a longer domain fails, and
  // so does 127.0.0.2. Any user part before an @ is refused, even when the host after it is
  // localhost. Scheme and host ignore case, and a port has to be numeric.
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:8737", true},
      {"http://LOCALHOST:1", true},
      {"https://127.0.0.1", true},
      {"https://127.0.0.1:443", true},
      {"http://[::1]:8737", true},
      {"http://[::1]", true},
      {"HTTP://localhost", true},
      {"http://127.0.0.2", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://example.com", false},
      {"http://evil.com@localhost", false},
      {"http://localhost@evil.com", false},
      {"http://localhost:80@evil.com", false},
      {"http://localhost.", false},
      {"http://localhost:abc", false},
      {"http://[::1", false},
      {"http://[::2]", false},
      {"null", false},
      {"file://", false},
      {"file:///home/user/page.html", false},
      {"ws://localhost", false},
      {"chrome-extension://abc", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.allowed) << c.origin;
}

Handshake shake(const std::string& request) {
  ByteReader in(memory_source(request));
  return read_handshake(in);
}

// Stops after the last header line, without the blank line that ends a request, so a test can
// append headers and then close it with an extra "\r\n".
const std::string kGood =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST(Handshake, AcceptsWithTheExactSwitchingResponse) {
  Handshake h = shake(kGood + "\r\n");
  EXPECT_EQ(h.outcome, HandshakeOutcome::Accepted);
  EXPECT_EQ(h.response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(Handshake, MalformedRequestsGetTheExact400) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",                           // no key
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:   \r\n\r\n",  // empty key
      "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n",                       // no upgrade
      "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nUpgrade: h2c\r\n\r\n",       // wrong upgrade
      "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",           // header line too long
  };
  for (const auto& req : cases) {
    Handshake h = shake(req);
    // Only the first 60 characters are printed, which keeps the 70000-byte header out of a failure
    // message.
    EXPECT_EQ(h.outcome, HandshakeOutcome::BadRequest) << req.substr(0, 60);
    EXPECT_EQ(h.response, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

// Header lines are read as Latin-1 and any non-empty key is admitted: a tab,
// DEL or a Latin-1 byte inside it is hashed as it arrived.
TEST(Handshake, AnyNonEmptyKeyIsAccepted) {
  const std::string keys[] = {"a\xe9", "a\tb", "x\x7fy", "\xff\xfe", "!"};
  for (const auto& key : keys) {
    Handshake h = shake("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key + "\r\n\r\n");
    EXPECT_EQ(h.outcome, HandshakeOutcome::Accepted) << key;
    // The expected value is computed from the raw key bytes. Had the handshake re-encoded E9 as
    // the UTF-8 pair C3 A9, the hash would differ.
    EXPECT_NE(h.response.find("Sec-WebSocket-Accept: " + accept_key(key) + "\r\n"), std::string::npos) << key;
  }
}

TEST(Handshake, HeaderNamesAndUpgradeValueIgnoreCase) {
  // This request also uses bare LF line ends, extra spaces around a value, and a second protocol
  // after websocket.
  Handshake h =
      shake("GET / HTTP/1.1\nuPgRaDe:  WebSocket, h2c \nSEC-WEBSOCKET-KEY: dGhlIHNhbXBsZSBub25jZQ==\n\n");
  EXPECT_EQ(h.outcome, HandshakeOutcome::Accepted);
}

TEST(Handshake, ALaterHeaderReplacesAnEarlierOne) {
  // Both orders are needed: rejecting on any bad origin would fail the second request, and
  // accepting on any good one would fail the first.
  Handshake h = shake(kGood + "Origin: http://localhost\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(h.outcome, HandshakeOutcome::Forbidden);
  Handshake g = shake(kGood + "Origin: http://evil.example\r\nOrigin: http://localhost\r\n\r\n");
  EXPECT_EQ(g.outcome, HandshakeOutcome::Accepted);
}

TEST(Handshake, OriginDecides403AndAMissingOriginIsAdmitted) {
  EXPECT_EQ(shake(kGood + "\r\n").outcome, HandshakeOutcome::Accepted);
  // An Origin holding only spaces counts as missing, so it is admitted rather than put to the
  // origin rule.
  EXPECT_EQ(shake(kGood + "Origin:   \r\n\r\n").outcome, HandshakeOutcome::Accepted);
  Handshake h = shake(kGood + "Origin: null\r\n\r\n");
  EXPECT_EQ(h.outcome, HandshakeOutcome::Forbidden);
  EXPECT_EQ(h.response, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(shake(kGood + "Origin: http://localhost.example.com\r\n\r\n").outcome,
            HandshakeOutcome::Forbidden);
}

TEST(Handshake, NothingSentEndsQuietly) {
  Handshake h = shake("");
  EXPECT_EQ(h.outcome, HandshakeOutcome::Closed);
  EXPECT_TRUE(h.response.empty());
}

TEST(Utf8Repair, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // One replacement covers the longest run that could still begin a valid character. E2 82 is such
  // a run, so it yields one and the z survives. A0 can never follow ED, so ED A0 80 breaks at once
  // and yields three.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
      {"a\xFFz", "a" + R + "z"},
      {"\x80", R},
      {"\xC3", R},                          // truncated at the end
      {"\xE2\x82z", R + "z"},               // truncated sequence is one replacement
      {"\xC0\xAF", R + R},                  // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out);
}

}  // namespace
}  // namespace vk
