// WebSocket: the handshake byte for byte, framing rules, and a real client.
#include "kit_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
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
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0)));
  return f;
}

const std::string kGoodHead =
    "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The value of a field of a response head, by case-insensitive name; "" when absent.
std::string field_of(const std::string& head, std::string name) {
  auto lower = [](std::string t) {
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  const std::string h = lower(head);
  auto at = h.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  auto end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Upgrades a raw client on the echo server; false when the answer is no 101.
bool open_ws(RawClient& cl) {
  cl.send(upgrade_request(kGoodHead));
  return cl.read_until("\r\n\r\n").rfind("HTTP/1.1 101 ", 0) == 0;
}

TEST(HttpkitWebSocket, HandshakeFramesAndPing) {
  KitServer srv(echo_behaviour);
  RawClient cl(srv.port());
  cl.send(upgrade_request(kGoodHead + "Sec-WebSocket-Protocol: chat, superchat\r\n"));
  const std::string head = cl.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_EQ(field_of(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455 1.3
  EXPECT_EQ(field_of(head, "Sec-WebSocket-Protocol"), "chat");
  EXPECT_EQ(field_of(head, "Upgrade"), "websocket");
  EXPECT_TRUE(field_of(head, "Connection") == "upgrade" || field_of(head, "Connection") == "Upgrade");
  EXPECT_EQ(field_of(head, "Content-Length"), "");
  // A text message in two fragments with a ping between them: pong first, then the echo.
  cl.send(client_frame(0x01, "Hel") + client_frame(0x89, "pi") + client_frame(0x80, "lo"));
  EXPECT_EQ(cl.read_n(4), std::string("\x8A\x02pi", 4));
  EXPECT_EQ(cl.read_n(7), std::string("\x81\x05Hello", 7));
  // A character split between fragments is valid UTF-8 once joined.
  cl.send(client_frame(0x01, "caf\xC3") + client_frame(0x00, "") + client_frame(0x80, "\xA9!"));
  EXPECT_EQ(cl.read_n(8), std::string("\x81\x06"
                                      "caf\xC3\xA9!",
                                      8));
  std::string big(300, 'b');
  cl.send(client_frame(0x82, big));
  EXPECT_EQ(cl.read_n(4 + big.size()), std::string("\x82\x7e\x01\x2c", 4) + big);
  auto ev = srv.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].op, WsOpcode::Text);
  EXPECT_EQ(ev[1].data, "Hello");
  EXPECT_EQ(ev[3].op, WsOpcode::Binary);
  // The client's close is answered with its own code and the connection ends.
  cl.send(client_frame(0x88, std::string("\x03\xe9", 2)));
  bool closed = false;
  EXPECT_EQ(cl.read_all(&closed), std::string("\x88\x02\x03\xe9", 4));
  EXPECT_TRUE(closed);
  cl.close();
  EXPECT_TRUE(srv.wait_count(Event::Close, 1));
}

// A client may send its first frames right behind the upgrade request, before the answer:
// the bytes the request parser read past the request reach the WebSocket side.
TEST(HttpkitWebSocket, FramesRightBehindTheUpgradeAreRead) {
  KitServer srv(echo_behaviour);
  RawClient cl(srv.port());
  cl.send(upgrade_request(kGoodHead) + client_frame(0x81, "early") + client_frame(0x82, "bird"));
  EXPECT_EQ(cl.read_until("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_EQ(cl.read_n(13), std::string("\x81\x05"
                                       "early"
                                       "\x82\x04"
                                       "bird",
                                       13));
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
  wait_until([&] { return srv.call([&](Manager&) { return done; }) != 0; });
  EXPECT_EQ(srv.call([&](Manager& m) { return m.write_in_flight(c) ? -1 : done; }), 1);
}

// A message gathered from pieces scattered in memory (a picture's head, padded rows, empty
// and one-byte pieces) arrives as one frame with the pieces' bytes in order, however the
// socket cuts the writes: the client lets the socket fill (the server's end has a small send
// buffer, so the write stops part way), then takes a first slice of the cut's size and the
// rest, so that each write resumes at another point of the pieces. Two messages are queued
// so that the second follows the first's end.
TEST(HttpkitWebSocket, GatheredSendContinuesWhereAPartialWriteStopped) {
  struct Case {
    const char* what;
    std::size_t row, stride, rows;  // rows of `row` bytes, `stride` apart
    std::size_t first_read;         // bytes the client takes after the stall
  };
  const Case cases[] = {
      {"contiguous plane, cut in the frame head", 1536 * 1024, 1536 * 1024, 1, 3},
      {"padded rows, cut in the first row", 1921, 2048, 800, 100},
      {"padded rows, cut at a row's end", 1920, 2048, 800, 10 + 12 + 1920},
      {"short odd rows, cut mid-run", 333, 512, 4000, 65537},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    KitServer srv(echo_behaviour);
    RawClient cl(srv.port(), 4096);
    cl.send(upgrade_request(kGoodHead));
    cl.read_until("\r\n\r\n");
    ConnId c = srv.conn_of(Event::HttpMsg);
    ASSERT_TRUE(cl.shrink_server_send_buffer(16 * 1024));
    std::string memory(tc.stride * tc.rows + 64, '\0');
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>(i * 7 + i / 251);
    const std::string head = "HEAD-OF-PICT";  // 12 bytes, as a picture's head
    std::vector<Manager::Piece> pieces{{head.data(), head.size()}, {memory.data(), 0}};
    std::string want = head;
    for (std::size_t r = 0; r < tc.rows; ++r) {
      pieces.push_back({memory.data() + r * tc.stride, tc.row});
      want.append(memory, r * tc.stride, tc.row);
    }
    pieces.push_back({memory.data() + memory.size() - 1, 1});
    want.push_back(memory.back());
    std::string frame("\x82\x7f", 2);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((want.size() >> shift) & 0xFF));
    frame += want;

    std::atomic<int> done{0};
    srv.call([&](Manager& m) {
      m.ws_send_gathered(c, WsOpcode::Binary, pieces, [&done] { ++done; });
      m.ws_send_gathered(c, WsOpcode::Binary, pieces, [&done] { ++done; });
      return 0;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(srv.call([&](Manager& m) { return m.write_in_flight(c); })) << "the socket took all at once";
    const std::string first = cl.read_n(tc.first_read);
    std::this_thread::sleep_for(10ms);
    const std::string rest = cl.read_n(2 * frame.size() - tc.first_read);
    EXPECT_TRUE(first + rest == frame + frame);
    wait_until([&] { return done.load() >= 2; });
    EXPECT_EQ(done.load(), 2);
  }
}

// Borrowed pieces come back once whatever happens to their message: refused at once on a
// connection that is not a WebSocket, or dropped with the connection while queued.
TEST(HttpkitWebSocket, GatheredPiecesComeBackOnceWhenTheConnectionGoes) {
  KitServer srv(echo_behaviour);
  const std::string memory(4 * 1024 * 1024, 'p');
  const std::vector<Manager::Piece> pieces{{memory.data(), 1024 * 1024},
                                           {memory.data() + 2 * 1024 * 1024, 1024 * 1024}};
  std::atomic<int> done{0};
  srv.call([&](Manager& m) {
    m.ws_send_gathered(12345, WsOpcode::Binary, pieces, [&done] { ++done; });
    return 0;
  });
  {
    RawClient cl(srv.port(), 4096);
    cl.send(upgrade_request(kGoodHead));
    cl.read_until("\r\n\r\n");
    ConnId c = srv.conn_of(Event::HttpMsg);
    srv.call([&](Manager& m) {
      for (int i = 0; i < 3; ++i) m.ws_send_gathered(c, WsOpcode::Binary, pieces, [&done] { ++done; });
      return 0;
    });
    std::this_thread::sleep_for(20ms);
  }  // the client goes without reading: the message being written and the queued ones
  ASSERT_TRUE(srv.wait_count(Event::Close, 1));
  wait_until([&] { return done.load() >= 4; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 4);
}

// A frame head declaring `len` payload bytes (64-bit form), masked, no payload.
std::string big_frame_head(std::uint8_t first, std::uint64_t len) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(0x80 | 127));
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((len >> shift) & 0xFF));
  return f.append("\x12\x34\x56\x78", 4);
}

// Each violation ends the connection with a close frame whose code says why, before any
// message is delivered.
TEST(HttpkitWebSocket, ViolationsCloseWithTheirCode) {
  KitServer srv(echo_behaviour);
  struct Case {
    const char* what;
    std::string frames;
    std::string close;  // the close frame expected back
  };
  const std::string k1002("\x88\x02\x03\xea", 4), k1007("\x88\x02\x03\xef", 4), k1009("\x88\x02\x03\xf1", 4);
  const Case cases[] = {
      {"unmasked", client_frame(0x81, "unmasked", false), k1002},
      {"continuation without start", client_frame(0x80, "continuation"), k1002},
      {"rsv1 set", client_frame(0xC1, "rsv1 set"), k1002},
      {"ping not final", client_frame(0x09, "ping"), k1002},
      {"reserved opcode", client_frame(0x83, "reserved opcode"), k1002},
      {"new message inside a fragmented one", client_frame(0x01, "a") + client_frame(0x81, "b"), k1002},
      {"close code 0", client_frame(0x88, std::string("\0\0", 2)), k1002},
      {"close payload of one byte", client_frame(0x88, "x"), k1002},
      {"invalid UTF-8 text", client_frame(0x81, "bad \xC0\xAF"), k1007},
      {"UTF-8 cut at the message's end", client_frame(0x01, "ok") + client_frame(0x80, "\xE2\x82"), k1007},
      {"1 MiB + 1 declared", big_frame_head(0x82, 1024 * 1024 + 1), k1009},
      {"1 MiB + 1 over two fragments",
       big_frame_head(0x02, 1024 * 1024) + std::string(1024 * 1024, '\0') + client_frame(0x80, "x"), k1009},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    RawClient cl(srv.port());
    ASSERT_TRUE(open_ws(cl)) << c.what;
    cl.send(c.frames);
    bool closed = false;
    EXPECT_EQ(cl.read_all(&closed), c.close) << c.what;
    EXPECT_TRUE(closed) << c.what;
    cl.close();
    EXPECT_TRUE(srv.wait_count(Event::Close, ++n)) << c.what;
  }
  EXPECT_EQ(srv.count(Event::WsMsg), 0u);
}

// Found by fuzzing: the application closes inside a message's event while the peer's next
// frame, a bad one, has already arrived behind it. The connection must still end.
TEST(HttpkitWebSocket, CloseInAnEventWithABadFrameBehind) {
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev == Event::HttpMsg) m.ws_upgrade(c, *d.request);
    if (ev == Event::WsMsg) m.close(c);
  });
  for (const std::string& behind : {client_frame(0x81, "bad \xC0"), client_frame(0x88, std::string("\0\0", 2)),
                                    client_frame(0x81, "fine"), client_frame(0x88, "")}) {
    RawClient cl(srv.port());
    ASSERT_TRUE(open_ws(cl));
    cl.send(client_frame(0x81, "close me") + behind);
    std::string got = cl.read_n(4);
    EXPECT_EQ(got.substr(0, 1), "\x88");  // a close frame, whichever code
    cl.close();
  }
  EXPECT_TRUE(srv.wait_count(Event::Close, 4));
}

TEST(HttpkitWebSocket, InvalidUpgradesWriteNothing) {
  const std::string key = "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n";
  const std::string good = "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key;
  const std::string requests[] = {
      upgrade_request("Upgrade: websocket\r\nSec-WebSocket-Version: 12\r\n" + key),
      upgrade_request("Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
      upgrade_request("Upgrade: h2c\r\nSec-WebSocket-Version: 13\r\n" + key),
      upgrade_request("Sec-WebSocket-Version: 13\r\n" + key),
      "POST /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n" + good + "\r\n",
      "GET /ws HTTP/1.0\r\nHost: h\r\nConnection: Upgrade\r\n" + good + "\r\n",
      "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\n" + good + "\r\n",
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n" + good + "\r\n",
  };
  KitServer srv(echo_behaviour);
  for (const auto& r : requests) {
    RawClient cl(srv.port());
    cl.send(r);
    std::string want = expected_reply("HTTP/1.1 400 Bad Request", "", "no upgrade");
    EXPECT_EQ(cl.read_n(want.size()), want) << r;
  }
}

// Runs the Python client (Debian's websockets) with a scenario; returns its exit status
// and its standard output.
int run_client(int port, const char* scenario, std::string* out) {
  const char* py = std::getenv("PYTHON");
  std::string cmd = std::string(py ? py : "/usr/bin/python3") + " " HTTPKIT_WS_CLIENT " " + std::to_string(port) + " " +
                    scenario + " 2>&1";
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
    for (const auto end = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < end;) {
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
