// The connection table: identifiers, labels, order, the connection limit and close().
#include "kit_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>

namespace httpkit::test {
namespace {

void reply_ok(Manager& m, ConnId c, Event ev, const EventData&) {
  if (ev == Event::HttpMsg) m.reply(c, 200, "", "ok");
}

TEST(HttpkitConnections, IdsAreNeverReused) {
  KitServer srv(reply_ok);
  const std::string want = expected_reply("HTTP/1.1 200 OK", "", "ok");
  for (int i = 0; i < 40; ++i) {
    RawClient cl(srv.port());
    cl.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(cl.read_n(want.size()), want);
    cl.close();
    ASSERT_TRUE(srv.wait_count(Event::Close, static_cast<std::size_t>(i + 1)));
  }
  std::set<ConnId> ids;
  ConnId last = 0;
  for (const auto& e : srv.events()) {
    if (e.event != Event::HttpMsg) continue;
    EXPECT_GT(e.conn, last);
    last = e.conn;
    ids.insert(e.conn);
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.begin(), 1u);
}

// Accepted sockets are taken non-blocking and close-on-exec in one call: a program the
// process starts inherits no connection.
TEST(HttpkitConnections, AcceptedSocketsAreNonBlockingAndCloseOnExec) {
  KitServer srv(reply_ok);
  RawClient cl(srv.port());
  cl.send("GET / HTTP/1.1\r\n\r\n");
  const std::string want = expected_reply("HTTP/1.1 200 OK", "", "ok");
  ASSERT_EQ(cl.read_n(want.size()), want);
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != srv.port())
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;  // the listener
    ++accepted;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(accepted, 1);
}

TEST(HttpkitConnections, LabelsOrderAndClose) {
  KitServer srv;
  RawClient a(srv.port()), b(srv.port()), c(srv.port());
  for (auto* cl : {&a, &b, &c}) cl->send("GET /wait HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 3));
  auto listed = srv.call([](Manager& m) {
    std::vector<ConnId> ids;
    m.for_each_connection([&](ConnId id) { ids.push_back(id); });
    return ids;
  });
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_LT(listed[0], listed[1]);
  EXPECT_LT(listed[1], listed[2]);

  const std::string long_label(80, 'L');
  auto labels = srv.call([&](Manager& m) {
    m.set_label(listed[1], long_label);
    m.set_label(999999, "nobody");
    return std::make_pair(m.label(listed[1]), m.label(999999));
  });
  EXPECT_EQ(labels.first, std::string(50, 'L'));
  EXPECT_EQ(labels.second, "");

  // Graceful close: what was queued is written first, then the connection ends.
  srv.call([&](Manager& m) {
    m.reply(listed[1], 200, "", "last words");
    m.close(listed[1]);
    return 0;
  });
  bool closed = false;
  EXPECT_EQ(b.read_all(&closed), expected_reply("HTTP/1.1 200 OK", "", "last words"));
  EXPECT_TRUE(closed);
  b.close();
  ASSERT_TRUE(srv.wait_count(Event::Close, 1, listed[1]));
  auto after = srv.call([&](Manager& m) {
    std::vector<ConnId> ids;
    m.for_each_connection([&](ConnId id) { ids.push_back(id); });
    return std::make_pair(ids, m.is_open(listed[1]) || !m.label(listed[1]).empty());
  });
  EXPECT_EQ(after.first, (std::vector<ConnId>{listed[0], listed[2]}));
  EXPECT_FALSE(after.second);
}

// At the limit the connection idle longest makes room; connections whose request is in
// the application's hands, streams and WebSockets never do, and when only such remain
// the newcomer is closed at once, without any event.
TEST(HttpkitConnections, AtTheLimitTheIdleLongestMakesRoom) {
  Limits lim;
  lim.max_connections = 3;
  // "/wait" stays unanswered, "/stream" becomes a stream, the rest is answered.
  KitServer srv(
      [](Manager& m, ConnId c, Event ev, const EventData& d) {
        if (ev != Event::HttpMsg) return;
        if (d.request->uri() == "/stream") m.write_raw(c, "HTTP/1.1 200 OK\r\n\r\n");
        if (d.request->uri() == "/") m.reply(c, 200, "", "ok");
      },
      lim);
  const std::string ok = expected_reply("HTTP/1.1 200 OK", "", "ok");
  RawClient waiting(srv.port()), stream(srv.port()), idle(srv.port());
  waiting.send("GET /wait HTTP/1.1\r\n\r\n");
  stream.send("GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 2));
  idle.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(idle.read_n(ok.size()), ok);

  // The idle keep-alive connection goes for the newcomer, which a half-sent head does not
  // protect in its turn.
  RawClient slow(srv.port());
  slow.send("GET / HTTP/1.1\r\nX-Slow: ");
  bool closed = false;
  EXPECT_EQ(idle.read_all(&closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(srv.wait_count(Event::Close, 1));
  RawClient fresh(srv.port());
  fresh.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(fresh.read_n(ok.size()), ok);
  EXPECT_EQ(slow.read_all(&closed), "");
  EXPECT_TRUE(closed);

  // Now fresh is the only one idle; once it is busy too, nobody makes room.
  fresh.send("GET /wait HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 5));
  RawClient extra(srv.port());
  extra.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(extra.read_all(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(srv.count(Event::HttpMsg), 5u);
  EXPECT_EQ(srv.count(Event::Close), 2u);
  EXPECT_TRUE(waiting.stays_quiet(20ms));
  EXPECT_EQ(stream.read_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(stream.stays_quiet(20ms));
}

// Streams and WebSockets take at most their share of the table: past it an upgrade is
// refused and a stream answer becomes a 503, so requests always find a place, also once
// every idle connection has been used up. A long-lived connection that goes frees its place.
TEST(HttpkitConnections, UpgradedConnectionsLeaveRoomForRequests) {
  Limits lim;
  lim.max_connections = 4;
  lim.max_upgraded_connections = 2;
  KitServer srv(
      [](Manager& m, ConnId c, Event ev, const EventData& d) {
        if (ev != Event::HttpMsg) return;
        if (d.request->uri() == "/stream") {
          m.write_raw(c, "HTTP/1.1 200 OK\r\n\r\n");
          m.write_raw(c, "more");  // dropped too when the stream was refused
        } else if (d.request->uri() == "/ws") {
          if (!m.ws_upgrade(c, *d.request)) m.reply(c, 400, "", "no upgrade");
        } else {
          m.reply(c, 200, "", "ok");
        }
      },
      lim);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  RawClient ws(srv.port()), stream(srv.port());
  ws.send(upgrade);
  ASSERT_EQ(ws.read_until("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  stream.send("GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_EQ(stream.read_n(23), "HTTP/1.1 200 OK\r\n\r\nmore");

  bool closed = false;
  RawClient late_stream(srv.port());
  late_stream.send("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_EQ(late_stream.read_all(&closed),
            expected_reply("HTTP/1.1 503 Service Unavailable", "Connection: close\r\n", ""));
  EXPECT_TRUE(closed);
  RawClient late_ws(srv.port());
  late_ws.send(upgrade);
  const std::string no_upgrade = expected_reply("HTTP/1.1 400 Bad Request", "", "no upgrade");
  EXPECT_EQ(late_ws.read_n(no_upgrade.size()), no_upgrade);
  late_ws.close();

  // The two places left take requests, and keep taking them one after another.
  const std::string ok = expected_reply("HTTP/1.1 200 OK", "", "ok");
  for (int i = 0; i < 3; ++i) {
    RawClient a(srv.port()), b(srv.port());
    a.send("GET / HTTP/1.1\r\n\r\n");
    b.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.read_n(ok.size()), ok) << i;
    EXPECT_EQ(b.read_n(ok.size()), ok) << i;
  }

  stream.close();
  ASSERT_TRUE(srv.wait_count(Event::Close, 9));  // the late two, six, the stream
  RawClient again(srv.port());
  again.send("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_EQ(again.read_n(23), "HTTP/1.1 200 OK\r\n\r\nmore");
}

// wake() is the one call another thread may make: it ends the poll that is running, or,
// called between polls, the next one; the wakes before one poll ends make one early return.
TEST(HttpkitConnections, WakeEndsAPollFromAnotherThread) {
  using Clock = std::chrono::steady_clock;
  Manager m;
  ASSERT_TRUE(m.listen("http://127.0.0.1:0", [](ConnId, Event, const EventData&) {}));
  m.poll(0);
  std::thread waker([&m] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.wake();
  });
  auto start = Clock::now();
  m.poll(60000);
  EXPECT_LT(Clock::now() - start, kHangGuard);
  waker.join();

  m.wake();
  m.wake();
  m.wake();
  start = Clock::now();
  m.poll(60000);
  EXPECT_LT(Clock::now() - start, kHangGuard);
  start = Clock::now();
  m.poll(200);  // nothing left to end it early
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace httpkit::test
