// Bounded memory and time: what one connection may make the kit hold, the manager's total,
// and the time limits of slow and idle peers (with small limits, so that each shows fast).
#include "kit_fixture.h"

#include <gtest/gtest.h>

namespace httpkit::test {
namespace {

void reply_ok(Manager& m, ConnId c, Event ev, const EventData&) {
  if (ev == Event::HttpMsg) m.reply(c, 200, "", "ok");
}

const std::string kRefused413 = expected_reply("HTTP/1.1 413 Payload Too Large", "Connection: close\r\n", "");
const std::string kRefused503 = expected_reply("HTTP/1.1 503 Service Unavailable", "Connection: close\r\n", "");

// Chunk framing, extensions and trailers count like the body: one that never ends is
// refused once the connection holds too much, not buffered for ever, and many small
// chunks are refused once what was received passes the body limit.
TEST(HttpkitLimits, ChunkedRequestsAreBoundedWhole) {
  Limits lim;
  lim.max_head_bytes = 1024;
  lim.max_body_bytes = 4096;
  KitServer srv(reply_ok, lim);
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;  // sent after the head, never finished
  };
  const Case cases[] = {
      {"chunk extension", "1;a=" + std::string(200000, 'b')},
      {"trailer", "1\r\nx\r\n0\r\nX-Trailer: " + std::string(200000, 't')},
      {"many trailers", "0\r\n" +
                            [] {
                              std::string t;
                              for (int i = 0; i < 2000; ++i) t += "X-T" + std::to_string(i) + ": v\r\n";
                              return t;
                            }()},
  };
  std::size_t closes = 0;
  for (const auto& c : cases) {
    RawClient cl(srv.port());
    cl.send(head + c.body);
    bool closed = false;
    EXPECT_EQ(cl.read_all(&closed), kRefused413) << c.what;
    EXPECT_TRUE(closed) << c.what;
    cl.close();
    EXPECT_TRUE(srv.wait_count(Event::Close, ++closes)) << c.what;
  }
  EXPECT_EQ(srv.count(Event::HttpMsg), 0u);
  // Framing counts as received even once parsed: one-byte chunks pass while the body with
  // its framing fits the body limit, and are refused past it although little is held.
  auto chunks = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "1;e=x\r\nz\r\n";  // 10 bytes each
    return t + "0\r\nX-End: 1\r\n\r\n";
  };
  RawClient fits(srv.port());
  fits.send(head + chunks(400));
  const std::string ok = expected_reply("HTTP/1.1 200 OK", "", "ok");
  EXPECT_EQ(fits.read_n(ok.size()), ok);
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 1));
  EXPECT_EQ(srv.events().back().body, std::string(400, 'z'));
  RawClient many(srv.port());
  many.send(head + chunks(4096));
  bool closed = false;
  EXPECT_EQ(many.read_all(&closed), kRefused413);
  EXPECT_TRUE(closed);
  EXPECT_EQ(srv.count(Event::HttpMsg), 1u);
}

// Past the manager's total a body is refused with 503, at its head when its length is
// declared and as it grows otherwise; bodies already under way finish.
TEST(HttpkitLimits, BodiesPastTheTotalAreRefused) {
  Limits lim;
  lim.max_total_bytes = 96 * 1024;
  KitServer srv(reply_ok, lim);
  const std::string ok = expected_reply("HTTP/1.1 200 OK", "", "ok");
  RawClient first(srv.port());
  first.send("POST /a HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(1000, 'a'));
  std::this_thread::sleep_for(100ms);  // first's head is in: 64 KiB are spoken for

  RawClient declared(srv.port());
  declared.send("POST /b HTTP/1.1\r\nContent-Length: 40000\r\nExpect: 100-continue\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(declared.read_all(&closed), kRefused503);  // no 100 Continue first
  EXPECT_TRUE(closed);

  RawClient chunked(srv.port());
  chunked.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 8; ++i) chunked.send("1000\r\n" + std::string(4096, 'c') + "\r\n");
  EXPECT_EQ(chunked.read_all(&closed), kRefused503);
  EXPECT_TRUE(closed);

  first.send(std::string(65536 - 1000, 'a'));
  EXPECT_EQ(first.read_n(ok.size()), ok);
  // The room is back.
  first.send("POST /d HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'd'));
  EXPECT_EQ(first.read_n(ok.size()), ok);
  EXPECT_EQ(srv.count(Event::HttpMsg), 2u);
}

// Writes pieces to `c` until its peer's socket is full: a piece still unwritten after
// 300 ms (a loopback write into room takes well under a millisecond).
void fill_until_waiting(KitServer& srv, ConnId c, const std::string& piece) {
  for (int i = 0; i < 200; ++i) {
    srv.call([&](Manager& m) {
      m.write_raw(c, piece);
      return 0;
    });
    bool waiting = true;
    for (int t = 0; t < 30 && waiting; ++t) {
      std::this_thread::sleep_for(10ms);
      waiting = srv.call([&](Manager& m) { return m.write_in_flight(c); });
    }
    if (waiting) return;
  }
}

// Output past the total drops the connections whose readers have kept it waiting longest;
// a WebSocket message that would take the total past it is refused with 1013.
TEST(HttpkitLimits, SlowestReadersGoFirstPastTheTotal) {
  Limits lim;
  lim.max_total_bytes = 1024 * 1024;
  KitServer srv(
      [](Manager& m, ConnId c, Event ev, const EventData& d) {
        if (ev == Event::HttpMsg && !m.ws_upgrade(c, *d.request)) m.write_raw(c, "HTTP/1.1 200 OK\r\n\r\n");
      },
      lim);
  RawClient slow(srv.port()), later(srv.port());
  slow.send("GET /s HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 1));
  later.send("GET /s HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 2));
  auto ev = srv.events();
  const ConnId c_slow = ev[0].conn, c_later = ev[1].conn;
  // Neither reads. slow's output waits first; later's then takes the total past the limit.
  const std::string piece(256 * 1024, 'x');
  fill_until_waiting(srv, c_slow, piece);
  srv.call([&](Manager& m) {
    m.write_raw(c_slow, piece);
    return 0;
  });
  std::this_thread::sleep_for(50ms);
  fill_until_waiting(srv, c_later, piece);
  EXPECT_EQ(srv.count(Event::Close), 0u);
  srv.call([&](Manager& m) {
    m.write_raw(c_later, piece);
    m.write_raw(c_later, piece);
    return 0;
  });
  ASSERT_TRUE(srv.wait_count(Event::Close, 1));
  EXPECT_EQ(srv.events().back().conn, c_slow);
  EXPECT_TRUE(srv.call([&](Manager& m) { return m.is_open(c_later); }));

  // A message in progress is refused once the total cannot hold it.
  RawClient ws(srv.port());
  ws.send(
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_EQ(ws.read_until("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  std::string frame("\x82\xff\0\0\0\0\0\x0f\x42\x40\0\0\0\0", 14);  // 1 000 000 bytes, key 0
  ws.send(frame + std::string(900 * 1000, 'w'));
  bool closed = false;
  EXPECT_EQ(ws.read_all(&closed), std::string("\x88\x02\x03\xf5", 4));  // 1013
  EXPECT_TRUE(closed);
  EXPECT_TRUE(srv.call([&](Manager& m) { return m.is_open(c_later); }));
}

// Slow and idle peers are closed: a head that does not finish in time, a body that stops,
// an idle keep-alive connection, output that does not move.
TEST(HttpkitLimits, SlowAndIdlePeersAreClosed) {
  Limits lim;
  lim.head_timeout = 400ms;
  lim.body_timeout = 400ms;
  lim.keepalive_timeout = 400ms;
  lim.send_timeout = 400ms;
  std::string media(8 * 1000 * 1000, 'm');
  int done = 0;  // touched on the polling thread only
  KitServer srv(
      [&](Manager& m, ConnId c, Event ev, const EventData& d) {
        if (ev != Event::HttpMsg) return;
        if (d.request->uri() == "/media")
          m.write_raw_borrowed(c, media.data(), media.size(), [&done] { ++done; });
        else
          m.reply(c, 200, "", "ok");
      },
      lim);
  const std::string ok = expected_reply("HTTP/1.1 200 OK", "", "ok");
  RawClient head(srv.port()), body(srv.port()), idle(srv.port()), stalled(srv.port());
  body.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
  idle.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(idle.read_n(ok.size()), ok);
  stalled.send("GET /media HTTP/1.1\r\n\r\n");
  const auto began = std::chrono::steady_clock::now();
  // A byte every 100 ms keeps the connection busy but does not make a head.
  head.send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    head.send("X");
  }
  bool closed = false;
  for (auto* cl : {&head, &body, &idle}) {
    EXPECT_EQ(cl->read_all(&closed, 3s), "");
    EXPECT_TRUE(closed);
  }
  ASSERT_TRUE(srv.wait_count(Event::Close, 4, std::nullopt, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(srv.count(Event::HttpMsg), 2u);  // idle's request and stalled's
  EXPECT_EQ(srv.call([&](Manager&) { return done; }), 1);
}

// What is in use lives on: a request in the application's hands, a stream or a WebSocket
// with nothing to send, however long they stay quiet.
TEST(HttpkitLimits, ConnectionsInUseHaveNoTimeLimit) {
  Limits lim;
  lim.head_timeout = 200ms;
  lim.body_timeout = 200ms;
  lim.keepalive_timeout = 200ms;
  lim.send_timeout = 200ms;
  KitServer srv(
      [](Manager& m, ConnId c, Event ev, const EventData& d) {
        if (ev != Event::HttpMsg || d.request->uri() == "/wait") return;
        if (!m.ws_upgrade(c, *d.request)) m.write_raw(c, "HTTP/1.1 200 OK\r\n\r\n");
      },
      lim);
  RawClient waiting(srv.port()), stream(srv.port()), ws(srv.port());
  waiting.send("GET /wait HTTP/1.1\r\n\r\n");
  stream.send("GET /stream HTTP/1.1\r\n\r\n");
  ws.send(
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(stream.read_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(ws.read_until("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_TRUE(waiting.stays_quiet(1200ms));
  EXPECT_TRUE(stream.stays_quiet(10ms));
  EXPECT_TRUE(ws.stays_quiet(10ms));
  EXPECT_EQ(srv.count(Event::Close), 0u);
}

}  // namespace
}  // namespace httpkit::test
