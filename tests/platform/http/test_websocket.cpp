// WebSocket: the handshake byte for byte, framing rules, and a real client.
#include "kit_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace httpkit::test {
namespace {

// Upgrades on "/ws" and echoes every message with its opcode; refuses other upgrades.
void echo_behaviour(Manager& m, ConnId c, Event ev, const EventData& d) {
  if (ev == Event::HttpMsg) {
    if (!m.ws_upgrade(c, *d.request)) m.reply(c, 400, "", "no upgrade");
  } else if (ev == Event::WsMsg) {
    m.ws_send(c, d.ws->opcode, d.ws->data);
  }
}

std::string upgrade_request(std::string_view extra) {
  std::string r = "GET /ws?token=t HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n";
  r.append(extra);
  return r.append("\r\n");
}

// A masked client frame.
std::string client_frame(std::uint8_t first, std::string_view payload, bool mask = true) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  std::uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0)));
  return f;
}

const std::string kGoodHead =
    "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST(HttpkitWebSocket, HandshakeFramesAndPing) {
  KitServer srv(echo_behaviour);
  RawClient cl(srv.port());
  cl.send(upgrade_request(kGoodHead + "Sec-WebSocket-Protocol: chat, superchat\r\n"));
  const std::string want =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
  EXPECT_EQ(cl.read_n(want.size()), want);
  // A text message in two fragments with a ping between them: pong first, then the echo.
  cl.send(client_frame(0x01, "Hel") + client_frame(0x89, "pi") + client_frame(0x80, "lo"));
  EXPECT_EQ(cl.read_n(4), std::string("\x8A\x02pi", 4));
  EXPECT_EQ(cl.read_n(7), std::string("\x81\x05Hello", 7));
  std::string big(300, 'b');
  cl.send(client_frame(0x82, big));
  EXPECT_EQ(cl.read_n(4 + big.size()), std::string("\x82\x7e\x01\x2c", 4) + big);
  auto ev = srv.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].op, WsOpcode::Text);
  EXPECT_EQ(ev[1].data, "Hello");
  EXPECT_EQ(ev[2].op, WsOpcode::Binary);
  // The client's close is answered with its own code and the connection ends.
  cl.send(client_frame(0x88, std::string("\x03\xe9", 2)));
  bool closed = false;
  EXPECT_EQ(cl.read_all(&closed), std::string("\x88\x02\x03\xe9", 4));
  EXPECT_TRUE(closed);
  cl.close();
  EXPECT_TRUE(srv.wait_count(Event::Close, 1));
}

TEST(HttpkitWebSocket, BorrowedSendIsOneFrameAndComesBack) {
  KitServer srv(echo_behaviour);
  RawClient cl(srv.port());
  cl.send(upgrade_request(kGoodHead));
  cl.read_until("\r\n\r\n");
  ConnId c = srv.conn_of(Event::HttpMsg);
  std::string picture(70000, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i);
  int done = 0;
  srv.call([&](Manager& m) {
    m.ws_send_borrowed(c, WsOpcode::Binary, picture.data(), picture.size(), [&done] { ++done; });
    return 0;
  });
  // 64-bit length form: 70000 = 0x11170.
  const std::string head("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10);
  EXPECT_TRUE(cl.read_n(head.size() + picture.size()) == head + picture);
  for (int i = 0; i < 500 && srv.call([&](Manager&) { return done; }) == 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(srv.call([&](Manager& m) { return m.write_in_flight(c) ? -1 : done; }), 1);
}

TEST(HttpkitWebSocket, ProtocolViolationsCloseWith1002) {
  KitServer srv(echo_behaviour);
  const std::string violations[] = {
      client_frame(0x81, "unmasked", false),
      client_frame(0x80, "continuation without start"),
      client_frame(0xC1, "rsv1 set"),
      client_frame(0x09, "ping not final"),
      client_frame(0x83, "reserved opcode"),
  };
  std::size_t n = 0;
  for (const auto& frame : violations) {
    RawClient cl(srv.port());
    cl.send(upgrade_request(kGoodHead));
    cl.read_until("\r\n\r\n");
    cl.send(frame);
    bool closed = false;
    EXPECT_EQ(cl.read_all(&closed), std::string("\x88\x02\x03\xea", 4));
    EXPECT_TRUE(closed);
    cl.close();
    EXPECT_TRUE(srv.wait_count(Event::Close, ++n));
  }
  EXPECT_EQ(srv.count(Event::WsMsg), 0u);
}

TEST(HttpkitWebSocket, InvalidUpgradesWriteNothing) {
  const std::string heads[] = {
      "Upgrade: websocket\r\nSec-WebSocket-Version: 12\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n",
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
      "Upgrade: h2c\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n",
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n",
  };
  KitServer srv(echo_behaviour);
  for (const auto& h : heads) {
    RawClient cl(srv.port());
    cl.send(upgrade_request(h));
    std::string want = expected_reply("HTTP/1.1 400 Bad Request", "", "no upgrade");
    EXPECT_EQ(cl.read_n(want.size()), want) << h;
  }
}

// Runs the Python client (Debian's websockets) with a scenario; returns its exit status
// and its standard output.
int run_client(int port, const char* scenario, std::string* out) {
  const char* py = std::getenv("PYTHON");
  std::string cmd = std::string(py ? py : "/usr/bin/python3") + " " HTTPKIT_WS_CLIENT " " +
                    std::to_string(port) + " " + scenario + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return ::pclose(p);
}

TEST(HttpkitWebSocket, RealClientEchoSubprotocolAndServerPush) {
  KitServer srv(echo_behaviour);
  std::string out;
  // The client says "ready" and then waits for a text that the test pushes from here.
  std::thread pusher([&] {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& e : srv.events()) {
        if (e.event == Event::WsMsg && e.data == "ready") {
          ConnId c = e.conn;
          srv.post([c](Manager& m) { m.ws_send(c, WsOpcode::Text, "pushed from the test"); });
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  int rc = run_client(srv.port(), "echo", &out);
  pusher.join();
  EXPECT_EQ(rc, 0) << out;
  ASSERT_TRUE(srv.wait_count(Event::Close, 1)) << out;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.count(Event::Close), 1u);
  std::size_t texts = 0, binaries = 0;
  for (const auto& e : srv.events())
    if (e.event == Event::WsMsg) (e.op == WsOpcode::Text ? texts : binaries)++;
  EXPECT_EQ(texts, 3u);  // "hello", the fragmented text, "ready"
  EXPECT_EQ(binaries, 1u);
}

TEST(HttpkitWebSocket, RealClientTooBigMessageClosesWith1009) {
  KitServer srv(echo_behaviour);
  std::string out;
  EXPECT_EQ(run_client(srv.port(), "big", &out), 0) << out;
  ASSERT_TRUE(srv.wait_count(Event::Close, 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.count(Event::Close), 1u);
  EXPECT_EQ(srv.count(Event::WsMsg), 1u);  // exactly 1 MiB passes
}

TEST(HttpkitWebSocket, ServerCloseAndManyClientsEachCloseOnce) {
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev == Event::HttpMsg) {
      m.ws_upgrade(c, *d.request);
    } else if (ev == Event::WsMsg) {
      if (d.ws->data == "close me") {
        m.close(c);
        m.ws_send(c, WsOpcode::Text, "never sent");  // after close: dropped
      } else {
        m.ws_send(c, d.ws->opcode, d.ws->data);
      }
    }
  });
  std::string out;
  EXPECT_EQ(run_client(srv.port(), "many", &out), 0) << out;
  ASSERT_TRUE(srv.wait_count(Event::Close, 11)) << out;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.count(Event::Close), 11u);
  auto ev = srv.events();
  for (const auto& e : ev)
    if (e.event == Event::Close) {
      EXPECT_EQ(srv.count(Event::Close, e.conn), 1u);
    }
}

}  // namespace
}  // namespace httpkit::test
