// Raw streams: raw bytes in answer to a request, borrowed writes and back-pressure.
#include "kit_fixture.h"

#include <gtest/gtest.h>

namespace httpkit::test {
namespace {

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n";

// Counts done callbacks of borrowed writes; touched only on the polling thread.
struct DoneCounter {
  int done = 0;
};

TEST(HttpkitStream, BorrowedWritesReachThePeerAndComeBackOnce) {
  std::string media(7 * 1000 * 1000, '\0');
  for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7);
  DoneCounter counter;
  KitServer srv;
  RawClient cl(srv.port());
  cl.send("GET /stream.flv HTTP/1.1\r\nHost: h\r\n\r\n");
  ConnId c = srv.conn_of(Event::HttpMsg);
  ASSERT_NE(c, 0u);
  // The peer does not read yet: 7 MB cannot all leave at once.
  bool in_flight = srv.call([&](Manager& m) {
    m.write_raw(c, kHead);
    m.write_raw_borrowed(c, media.data(), media.size(), [&counter] { ++counter.done; });
    return m.write_in_flight(c);
  });
  EXPECT_TRUE(in_flight);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(srv.call([&](Manager& m) { return m.write_in_flight(c) && counter.done == 0; }));
  // Bytes sent by the peer of a stream are discarded, never parsed as requests.
  cl.send("GET /ignored HTTP/1.1\r\n\r\n");
  std::string got = cl.read_n(kHead.size() + media.size());
  EXPECT_EQ(got.size(), kHead.size() + media.size());
  EXPECT_TRUE(got == std::string(kHead) + media);
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 1));
  wait_until([&] { return !srv.call([&](Manager& m) { return m.write_in_flight(c); }); });
  EXPECT_FALSE(srv.call([&](Manager& m) { return m.write_in_flight(c); }));
  EXPECT_EQ(srv.call([&](Manager&) { return counter.done; }), 1);
  EXPECT_EQ(srv.count(Event::HttpMsg), 1u);
  cl.close();
  EXPECT_TRUE(srv.wait_count(Event::Close, 1, c));
}

TEST(HttpkitStream, DoneRunsWhenTheConnectionGoes) {
  std::string media(8 * 1000 * 1000, 'm');
  DoneCounter counter;
  KitServer srv;
  RawClient cl(srv.port());
  cl.send("GET /s HTTP/1.1\r\n\r\n");
  ConnId c = srv.conn_of(Event::HttpMsg);
  srv.call([&](Manager& m) {
    m.write_raw_borrowed(c, media.data(), media.size(), [&counter] { ++counter.done; });
    return 0;
  });
  cl.close();
  ASSERT_TRUE(srv.wait_count(Event::Close, 1, c));
  EXPECT_EQ(srv.call([&](Manager&) { return counter.done; }), 1);
  // A borrowed write to a connection that has gone comes back too, but not inside the call.
  int during_call = srv.call([&](Manager& m) {
    m.write_raw_borrowed(c, media.data(), 10, [&counter] { ++counter.done; });
    return counter.done;
  });
  EXPECT_EQ(during_call, 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.call([&](Manager&) { return counter.done; }), 2);
  EXPECT_EQ(srv.count(Event::Close, c), 1u);
}

TEST(HttpkitStream, DestroyingTheManagerReturnsBorrowedBuffersWithoutClose) {
  std::string media(8 * 1000 * 1000, 'm');
  int done = 0;
  auto srv = std::make_unique<KitServer>();
  RawClient cl(srv->port());
  cl.send("GET /s HTTP/1.1\r\n\r\n");
  ConnId c = srv->conn_of(Event::HttpMsg);
  srv->call([&](Manager& m) {
    // As a stream owner does, the returned buffer's callback hands over the next one,
    // which must come back as well.
    m.write_raw_borrowed(c, media.data(), media.size(), [&done, &m, &media, c] {
      ++done;
      m.write_raw_borrowed(c, media.data(), 10, [&done] { ++done; });
    });
    return 0;
  });
  srv->stop();  // destroys the manager on its thread
  EXPECT_EQ(done, 2);
  EXPECT_EQ(srv->count(Event::Close), 0u);
}

// A stream owner answers with its head and goes on reading the request's parameters
// (a play id, a token) in the same event: the request must outlive the switch to a stream.
TEST(HttpkitStream, RequestStaysReadableAfterRawBytesInTheSameEvent) {
  std::string uri_after, query_after, header_after;
  KitServer srv([&](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev != Event::HttpMsg) return;
    m.write_raw(c, kHead);
    uri_after = std::string(d.request->uri());
    query_after = std::string(d.request->query());
    header_after = std::string(d.request->header("X-Play").value_or("none"));
  });
  RawClient cl(srv.port());
  cl.send(
      "GET /stream2.flv?playID=abcdefghijklmnopqrstuvwxyz0123456789 HTTP/1.1\r\n"
      "X-Play: 0123456789abcdefghijklmnopqrstuvwxyz\r\n\r\n");
  EXPECT_EQ(cl.read_n(kHead.size()), kHead);
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 1));
  srv.call([](Manager&) { return 0; });  // the event has returned
  EXPECT_EQ(uri_after, "/stream2.flv");
  EXPECT_EQ(query_after, "playID=abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(header_after, "0123456789abcdefghijklmnopqrstuvwxyz");
}

TEST(HttpkitStream, QueueOverTheLimitClosesTheConnection) {
  Limits lim;
  lim.max_ws_queue_bytes = 64 * 1024;
  KitServer srv({}, lim);
  RawClient cl(srv.port());
  cl.send("GET /s HTTP/1.1\r\n\r\n");
  ConnId c = srv.conn_of(Event::HttpMsg);
  std::string chunk(16 * 1024, 'x');
  // The peer never reads; sooner or later the queue passes the limit.
  for (int i = 0; i < 400 && srv.count(Event::Close) == 0; ++i)
    srv.call([&](Manager& m) {
      m.write_raw(c, chunk);
      return 0;
    });
  EXPECT_TRUE(srv.wait_count(Event::Close, 1, c));
}

}  // namespace
}  // namespace httpkit::test
