// HTTP requests and replies over real sockets.
#include "kit_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace httpkit::test {
namespace {

const std::string kBinaryBody("bin\0\r\n\xff", 7);

TEST(HttpkitHttp, ReplyIsByteExactAndRequestIsExposed) {
  std::string seen_header, seen_missing = "unset";
  KitServer srv([&](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev != Event::HttpMsg) return;
    if (d.request->uri() != "/deny") {
      seen_header = std::string(d.request->header("x-CUSTOM").value_or("none"));
      seen_missing = std::string(d.request->header("X-Absent").value_or("none"));
    }
    m.reply(c, d.request->uri() == "/deny" ? 401 : 200, "X-A: 1\r\nX-B:two\r\n", kBinaryBody);
  });
  RawClient cl(srv.port());
  cl.send("POST /a/b%20c?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nX-Custom: v1\r\nContent-Length: 5\r\n\r\nhello");
  std::string want = expected_reply("HTTP/1.1 200 OK", "X-A: 1\r\nX-B:two\r\n", kBinaryBody);
  EXPECT_EQ(cl.read_n(want.size()), want);
  cl.send("GET /deny HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string want401 = expected_reply("HTTP/1.1 401 Unauthorized", "X-A: 1\r\nX-B:two\r\n", kBinaryBody);
  EXPECT_EQ(cl.read_n(want401.size()), want401);
  EXPECT_TRUE(cl.stays_quiet(50ms));  // nothing beyond the exact reply

  auto ev = srv.events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].method, "POST");
  EXPECT_EQ(ev[0].uri, "/a/b%20c");
  EXPECT_EQ(ev[0].query, "x=1&y=%41");
  EXPECT_EQ(ev[0].body, "hello");
  EXPECT_EQ(ev[1].method, "GET");
  EXPECT_EQ(ev[1].query, "");
  srv.stop();
  EXPECT_EQ(seen_header, "v1");
  EXPECT_EQ(seen_missing, "none");
}

TEST(HttpkitHttp, CurlSeesTheReply) {
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData&) {
    if (ev == Event::HttpMsg) m.reply(c, 200, "Content-Type: text/plain\r\n", "curl ok");
  });
  std::string cmd = "curl -s -i --max-time 5 http://127.0.0.1:" + std::to_string(srv.port()) + "/x";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, expected_reply("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n", "curl ok"));
}

// Pipelined requests: the second is delivered only once the first answer has been written.
TEST(HttpkitHttp, KeepAliveAnswersOneRequestAtATime) {
  KitServer srv;
  RawClient cl(srv.port());
  cl.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  ConnId c = srv.conn_of(Event::HttpMsg, 0);
  ASSERT_NE(c, 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.count(Event::HttpMsg), 1u);
  srv.call([c](Manager& m) {
    m.reply(c, 200, "", "first");
    return 0;
  });
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 2));
  EXPECT_EQ(srv.events()[1].uri, "/two");
  EXPECT_EQ(srv.conn_of(Event::HttpMsg, 1), c);
  srv.call([c](Manager& m) {
    m.reply(c, 200, "", "second");
    return 0;
  });
  std::string want = expected_reply("HTTP/1.1 200 OK", "", "first") + expected_reply("HTTP/1.1 200 OK", "", "second");
  EXPECT_EQ(cl.read_n(want.size()), want);
  EXPECT_TRUE(cl.stays_quiet(30ms));
}

// Replies made in their own request's event leave at once when the socket takes them; one
// larger than the socket takes is finished later, and the pipelined requests behind it
// wait for it: every reply arrives whole and in order.
TEST(HttpkitHttp, RepliesInTheirEventsArriveWholeAndInOrderWhateverTheSocketTakes) {
  std::string big(8 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  KitServer srv([&big](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev != Event::HttpMsg) return;
    m.reply(c, 200, "", d.request->uri() == "/big" ? std::string_view(big) : d.request->uri());
  });
  RawClient cl(srv.port());
  cl.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(srv.wait_count(Event::HttpMsg, 2));
  std::this_thread::sleep_for(50ms);  // the big reply fills the socket meanwhile
  const std::string want = expected_reply("HTTP/1.1 200 OK", "", "/a") + expected_reply("HTTP/1.1 200 OK", "", big) +
                           expected_reply("HTTP/1.1 200 OK", "", "/c");
  EXPECT_TRUE(cl.read_n(want.size()) == want);
  EXPECT_EQ(srv.count(Event::HttpMsg), 3u);
  EXPECT_TRUE(cl.stays_quiet(30ms));
}

// Pipelined requests answered in their events with replies of many sizes, to a client that
// reads only once the server's socket is full: each reply meets a socket with a different
// amount of room, so that writes stop inside heads and inside bodies. Every reply arrives
// whole, in order, with its own bytes (each body's own letter) and nothing of another's.
TEST(HttpkitHttp, RepliesCutAnywhereByTheSocketCarryOnlyTheirOwnBytes) {
  // Past the largest send buffer the kernel gives a loopback socket, so that the replies
  // after it meet a socket with little room.
  constexpr std::size_t kFill = 5 * 1024 * 1024;
  const std::size_t sizes[] = {kFill, 0, 1, 31, 700, 4096, 20000, 150000, 3, 65536, 90, 9000, 300000, 17};
  auto body_of = [&sizes](std::size_t i) {
    return std::string(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
  };
  // A long head on every other reply, so that some writes stop inside a head.
  const std::string odd_headers = "X-Odd: " + std::string(800, 'h') + "\r\n";
  KitServer srv([&body_of, &odd_headers](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev != Event::HttpMsg) return;
    const std::size_t i = static_cast<std::size_t>(std::stoul(std::string(d.request->uri().substr(1))));
    m.reply(c, 200, i % 2 ? odd_headers : "", body_of(i));
  });
  constexpr std::size_t kRequests = 3 * std::size(sizes);
  std::string requests, want;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    want += expected_reply("HTTP/1.1 200 OK", i % 2 ? odd_headers : "", body_of(i));
  }
  RawClient cl(srv.port(), 4096);
  cl.send(requests);
  std::this_thread::sleep_for(50ms);  // the server's socket fills meanwhile
  EXPECT_TRUE(cl.read_n(want.size()) == want);
  EXPECT_EQ(srv.count(Event::HttpMsg), kRequests);
  EXPECT_TRUE(cl.stays_quiet(30ms));
}

// Requests on one connection, each answered with what the kit exposed of it: a header
// only an earlier request carried never shows in a later one, also after a head larger
// than the connection keeps for heads, and a request cut at any byte is the same request.
TEST(HttpkitHttp, EveryRequestOnAConnectionIsExposedAsItsOwn) {
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev != Event::HttpMsg) return;
    const Request& r = *d.request;
    std::string out(r.method());
    out.append(" ").append(r.uri()).append(" ").append(r.query());
    for (const char* name : {"X-A", "x-b"}) out.append(" ").append(r.header(name).value_or("-"));
    out.append(" ").append(r.body());
    m.reply(c, 200, "", out);
  });
  const std::string big(3000, 'v');
  struct Case {
    std::string request;
    std::string exposed;
  };
  const Case cases[] = {
      {"GET /one?x=1 HTTP/1.1\r\nHost: h\r\nX-A: first\r\nX-B: second\r\n\r\n", "GET /one x=1 first second "},
      {"GET /two HTTP/1.1\r\nHost: h\r\n\r\n", "GET /two  - - "},
      {"POST /three HTTP/1.1\r\nHost: h\r\nX-B: " + big + "\r\nContent-Length: 4\r\n\r\nbody",
       "POST /three  - " + big + " body"},
      {"GET /four HTTP/1.1\r\nx-a: again\r\nHost: h\r\n\r\n", "GET /four  again - "},
      {"POST /five HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /five  - - abc"},
  };
  std::string all, want;
  for (const Case& c : cases) {
    all += c.request;
    want += expected_reply("HTTP/1.1 200 OK", "", c.exposed);
  }
  {  // pipelined, all in one write
    RawClient cl(srv.port());
    cl.send(all);
    EXPECT_EQ(cl.read_n(want.size()), want);
  }
  // Each request cut in two at every byte (the long head every 97 bytes), the second part
  // sent once the kit has had time to parse the first.
  RawClient cl(srv.port());
  cl.no_delay();
  for (const Case& c : cases) {
    const std::string reply = expected_reply("HTTP/1.1 200 OK", "", c.exposed);
    const std::size_t step = c.request.size() > 1000 ? 97 : 1;
    for (std::size_t cut = 1; cut < c.request.size(); cut += step) {
      cl.send(c.request.substr(0, cut));
      std::this_thread::sleep_for(200us);
      cl.send(c.request.substr(cut));
      ASSERT_EQ(cl.read_n(reply.size()), reply) << c.request.substr(0, cut);
    }
  }
}

TEST(HttpkitHttp, ConnectionCloseAndHttp10CloseAfterTheReply) {
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
  };
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData&) {
    if (ev == Event::HttpMsg) m.reply(c, 200, "", "bye");
  });
  std::size_t n = 0;
  for (const char* req : requests) {
    RawClient cl(srv.port());
    cl.send(req);
    bool closed = false;
    EXPECT_EQ(cl.read_all(&closed), expected_reply("HTTP/1.1 200 OK", "", "bye")) << req;
    EXPECT_TRUE(closed) << req;
    cl.close();
    EXPECT_TRUE(srv.wait_count(Event::Close, ++n)) << req;
  }
}

TEST(HttpkitHttp, Http10KeepAliveAndExpectContinue) {
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev == Event::HttpMsg) m.reply(c, 200, "", d.request->body());
  });
  RawClient cl(srv.port());
  cl.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string empty = expected_reply("HTTP/1.1 200 OK", "", "");
  EXPECT_EQ(cl.read_n(empty.size()), empty);
  EXPECT_TRUE(cl.stays_quiet(30ms));  // still open
  // A client that waits for leave to send its body gets it before the body is sent.
  cl.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(cl.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  cl.send("body");
  std::string want = expected_reply("HTTP/1.1 200 OK", "", "body");
  EXPECT_EQ(cl.read_n(want.size()), want);
  EXPECT_EQ(srv.count(Event::HttpMsg), 2u);
}

// A HEAD request is answered by the head alone, whatever body the application hands over,
// so that a keep-alive client stays in step; raw bytes stop at the end of their head.
TEST(HttpkitHttp, HeadGetsTheHeadAlone) {
  KitServer srv([](Manager& m, ConnId c, Event ev, const EventData& d) {
    if (ev != Event::HttpMsg) return;
    if (d.request->uri() == "/stream") {
      m.write_raw(c, "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\nFLV");
      m.write_raw(c, "more");
    } else {
      m.reply(c, 200, "X-A: 1\r\n", "a body");
    }
  });
  RawClient cl(srv.port());
  cl.send("HEAD /api HTTP/1.1\r\n\r\nGET /api HTTP/1.1\r\n\r\n");
  const std::string head_only = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 6\r\n\r\n";
  EXPECT_EQ(cl.read_n(head_only.size() + head_only.size() + 6), head_only + head_only + "a body");
  EXPECT_TRUE(cl.stays_quiet(30ms));

  RawClient st(srv.port());
  st.send("HEAD /stream HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(st.read_all(&closed), "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n");
  EXPECT_TRUE(closed);
}

TEST(HttpkitHttp, UnansweredRequestWaitsAndPeerCloseIsSeen) {
  KitServer srv;
  RawClient cl(srv.port());
  cl.send("GET /login HTTP/1.1\r\nHost: h\r\n\r\n");
  ConnId c = srv.conn_of(Event::HttpMsg);
  EXPECT_TRUE(cl.stays_quiet(300ms));
  EXPECT_TRUE(srv.call([c](Manager& m) { return m.is_open(c); }));
  cl.close();
  ASSERT_TRUE(srv.wait_count(Event::Close, 1, c));
  EXPECT_FALSE(srv.call([c](Manager& m) { return m.is_open(c); }));
  // A late answer to a connection that has gone is dropped.
  srv.call([c](Manager& m) {
    m.reply(c, 200, "", "late");
    return 0;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.count(Event::Close, c), 1u);
}

TEST(HttpkitHttp, OversizedHeadAndBodyAreRefused) {
  Limits lim;
  lim.max_head_bytes = 1024;
  lim.max_body_bytes = 4096;
  KitServer srv(
      [](Manager& m, ConnId c, Event ev, const EventData&) {
        if (ev == Event::HttpMsg) m.reply(c, 200, "", "ok");
      },
      lim);
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b'), "HTTP/1.1 413 Payload Too Large"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  std::size_t closes = 0;
  for (const auto& c : cases) {
    RawClient cl(srv.port());
    cl.send(c.request);
    bool closed = false;
    std::string got = cl.read_all(&closed);
    EXPECT_EQ(got, expected_reply(c.status_line, "Connection: close\r\n", "")) << c.status_line;
    EXPECT_TRUE(closed);
    cl.close();
    EXPECT_TRUE(srv.wait_count(Event::Close, ++closes));
  }
  EXPECT_EQ(srv.count(Event::HttpMsg), 0u);
  // Exactly at the limits is fine.
  RawClient cl(srv.port());
  cl.send("POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'd'));
  std::string want = expected_reply("HTTP/1.1 200 OK", "", "ok");
  EXPECT_EQ(cl.read_n(want.size()), want);
  EXPECT_EQ(srv.events().back().body.size(), 4096u);
}

TEST(HttpkitHttp, ListenFailuresReturnFalse) {
  KitServer srv;
  Manager m;
  EXPECT_FALSE(m.listen("http://127.0.0.1:" + std::to_string(srv.port()), {}));  // in use
  for (const char* url :
       {"http://127.0.0.1:70000", "http://127.0.0.1", "bogus", "http://999.1.1.1:0", "http://no.such.host.invalid:0"})
    EXPECT_FALSE(m.listen(url, {})) << url;
  EXPECT_EQ(m.local_port(), 0);
  EXPECT_TRUE(m.listen("http://127.0.0.1:0", {}));
  EXPECT_GT(m.local_port(), 0);
}

}  // namespace
}  // namespace httpkit::test
