// WebSocket connections on real loopback sockets: control frames, limits,
// fragments, handshake refusals.

#include "fixture.hpp"
#include "server/ws_frame.hpp"

namespace vk::test {
namespace {

using Connection = ServerFixture;

TEST_F(Connection, PingIsAnsweredWithTheSamePayload) {
  auto c = client();
  c->send_frame(OP_PING, "abc");
  for (;;) {
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    // Text frames may come before the pong and are passed over; a frame of another kind fails the
    // test.
    if (f->first == OP_TEXT) continue;
    EXPECT_EQ(f->first, OP_PONG);
    EXPECT_EQ(f->second, "abc");
    break;
  }
}

TEST_F(Connection, CloseIsAnsweredWithAnEmptyCloseAndEnds) {
  auto c = client();
  // The payload is close code 1000 in network byte order, 0x03E8. The server's close frame is
  // expected to be empty, not to echo the code.
  c->send_frame(OP_CLOSE, std::string("\x03\xe8", 2));
  for (;;) {
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    if (f->first == OP_TEXT) continue;
    EXPECT_EQ(f->first, OP_CLOSE);
    EXPECT_EQ(f->second, "");
    break;
  }
  // The closing handshake is followed by the end of the TCP connection itself.
  EXPECT_TRUE(c->tcp().closed_by_peer());
}

TEST_F(Connection, BinaryMessagesAreIgnored) {
  auto c = client();
  // The three pings differ in their id (none, 0 and 1), so a pong with id 1 can only answer the
  // text message sent last.
  c->send_frame(OP_BIN, "{\"op\": \"ping\"}");
  c->send_frame(OP_CONT, "{\"op\": \"ping\", \"id\": 0}");  // a message begun by a continuation
  EXPECT_EQ(dump_json(ask(*c, {{"op", "ping"}, {"id", 1}})), R"({"type": "pong", "id": 1})");
}

TEST_F(Connection, FragmentsWithAPingBetweenArriveWhole) {
  auto c = client();
  // The false marks a frame that is not final. The pieces are cut inside a word and before a
  // value, so none parses alone; joined they read {"op": "ping", "id": 42}.
  c->send_frame(OP_TEXT, "{\"op\": \"pi", false);
  c->send_frame(OP_CONT, "ng\", \"id\"", false);
  c->send_frame(OP_PING, "mid");
  c->send_frame(OP_CONT, ": 42}", true);
  bool pong = false;
  Json reply;
  // Runs until both the pong and the reply have come; text frames of other types are skipped.
  while (!pong || reply.is_null()) {
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    if (f->first == OP_PONG) {
      EXPECT_TRUE(reply.is_null()) << "pong must come before the reassembled message's reply";
      EXPECT_EQ(f->second, "mid");
      pong = true;
    } else if (f->first == OP_TEXT) {
      Json j = Json::parse(f->second);
      if (j["type"] == "pong") reply = j;
    }
  }
  EXPECT_EQ(dump_json(reply), R"({"type": "pong", "id": 42})");
}

TEST_F(Connection, AFrameOfExactlyOneMebibyteIsRead) {
  auto c = client();
  // The JSON error is the proof that the frame was accepted: its payload reached the parser
  // instead of the size limit ending the connection.
  c->send_frame(OP_TEXT, std::string(MAX_FRAME, ' '));  // whitespace only: not a JSON value
  Json e = next(*c);
  EXPECT_EQ(e["type"], "error");
  EXPECT_EQ(e["message"].get<std::string>().rfind("bad JSON: ", 0), 0u);
}

TEST_F(Connection, AnOversizedFrameDropsTheConnection) {
  auto c = client();
  // Declare one byte too many and send no payload: the server must not wait for it.
  std::string header = "\x81";
  // The mask bit plus length code 127, which announces a 64-bit length in the next eight bytes.
  header += static_cast<char>(0x80 | 127);
  // Highest byte first, as the protocol asks: one mebibyte plus one is 0x100001, sent as 00 00 00
  // 00 00 10 00 01.
  for (int s = 56; s >= 0; s -= 8) header.push_back(static_cast<char>(((MAX_FRAME + 1) >> s) & 0xFF));
  // The four bytes of the masking key complete the header.
  header += "abcd";
  c->tcp().write(header);
  EXPECT_TRUE(c->tcp().closed_by_peer(3000));
}

TEST_F(Connection, InvalidUtf8NeverEndsTheConnection) {
  auto c = client();
  c->send_text("{\"op\": \"p\xffng\"}");
  Json e = next(*c);
  // The bad byte becomes U+FFFD before parsing, so the message is valid JSON with an unknown op,
  // and the error repeats the repaired name.
  EXPECT_EQ(e["kind"], "KeyError");
  EXPECT_EQ(e["op"], "p\xEF\xBF\xBDng");
  // A lone lead byte, whose continuation byte never comes.
  c->send_text("\xc3");
  EXPECT_EQ(next(*c)["type"], "error");
  c->send_text("\xff\xfe garbage");
  EXPECT_EQ(next(*c)["type"], "error");
  EXPECT_EQ(ask(*c, {{"op", "ping"}})["type"], "pong");
}

// Found by the dispatcher fuzz target: a number beyond a double's range made
// the parser raise a failure other than a syntax error, which escaped the
// handler and dropped the connection without an answer.
TEST_F(Connection, NumbersBeyondADoubleAreBadJson) {
  auto c = client();
  // Overflow as the whole message, as a value inside an object, and with a negative sign.
  for (const char* text : {"20e222222222", "{\"op\": \"set\", \"value\": 1e400}", "-1e99999"}) {
    c->send_text(text);
    Json e = next(*c);
    EXPECT_EQ(e["type"], "error") << text;
    EXPECT_EQ(e["message"].get<std::string>().rfind("bad JSON: ", 0), 0u) << text;
  }
  EXPECT_EQ(ask(*c, {{"op", "ping"}})["type"], "pong");
}

TEST_F(Connection, DeeplyNestedJsonIsRefusedCleanly) {
  auto c = client();
  // 200000 bytes stay below the frame limit, so the nesting itself reaches the JSON handling;
  // recursion this deep could exhaust a thread's stack.
  std::string deep(200000, '[');
  c->send_text("{\"op\": \"set\", \"effect\": \"reverb\", \"param\": \"wet\", \"value\": " + deep);
  Json e = next(*c);
  EXPECT_EQ(e["type"], "error");
  EXPECT_EQ(ask(*c, {{"op", "ping"}})["type"], "pong");
}

TEST_F(Connection, HandshakeRefusalsOnTheWire) {
  struct Case {
    std::string origin;
    bool admitted;
  };
  const Case cases[] = {
      {"http://localhost:8737", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:9", true},
      {"", true},
      {"http://127.0.0.2", false},
      {"null", false},
      {"file://", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example.com", false},
  };
  for (const auto& c : cases) {
    WsClient ws(ws_port(), c.origin);
    if (c.admitted) {
      EXPECT_TRUE(ws.upgraded()) << c.origin;
    } else {
      EXPECT_EQ(ws.handshake_response(),
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
          << c.origin;
      EXPECT_TRUE(ws.tcp().closed_by_peer()) << c.origin;
    }
  }
}

TEST_F(Connection, AHandshakeWithoutAKeyGetsThe400) {
  TcpClient t(ws_port());
  // Written by hand over plain TCP: the request asks for the upgrade but has no Sec-WebSocket-Key.
  t.write("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(t.read_all(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(Connection, ClientsDeregisterWhenTheyLeave) {
  {
    // The inner scope destroys the client, which is how it leaves.
    auto c = client();
    EXPECT_EQ(bridge().client_count(), 1u);
  }
  // The server notices the departure in its own time, so the count is polled for up to about a
  // second (100 waits of 10 ms).
  for (int i = 0; i < 100 && bridge().client_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bridge().client_count(), 0u);
}

}  // namespace
}  // namespace vk::test
