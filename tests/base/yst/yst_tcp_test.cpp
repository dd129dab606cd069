// TCP stream helpers: head-then-body reads, partial sends and reads, closes; start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "yst/dns.h"
#include "yst/yst.h"

namespace {

// Owns both ends of an AF_UNIX socket pair and closes whichever ends are still open when it is
// destroyed.
struct Pair {
  int a = -1, b = -1;
  explicit Pair(int type = SOCK_STREAM) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // Setting b to -1 stops the destructor from closing the descriptor a second time.
  void close_b() {
    close(b);
    b = -1;
  }
};

// A connected TCP pair on loopback made with the library's own calls.
struct TcpPair {
  int client = -1, server = -1;
  // The listener's port is read back after listening and used for the connect; the listening
  // socket is closed once its one connection is accepted, leaving only the two connected ends.
  TcpPair() {
    int ls = OBL_TCPListen(0, 1);
    uint16_t port = 0;
    OBL_TCPGetLocalAddr(ls, nullptr, &port);
    client = OBL_TCPConnect(htonl(INADDR_LOOPBACK), port, 5);
    server = OBL_TCPAcceptTimeout(ls, 5);
    close(ls);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE; the
// assert requires all of `s` to go in one call.
void put(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

TEST(YstSend, SendsInPiecesOf1400) {
  // Each send on a seqpacket socket is one record, so the records show the system sends.
  Pair p(SOCK_SEQPACKET);
  std::vector<char> data(3000, 'd');
  int progress = 0;
  EXPECT_EQ(YST_TCPSendDataNB(p.a, data.data(), &progress, 3000), 0);
  // Once everything has been sent, progress is back at 0.
  EXPECT_EQ(progress, 0);
  std::vector<ssize_t> records;
  char buf[4096];
  // Reads until nothing more is waiting; each recv yields exactly one record, so the lengths are
  // the sizes of the sends.
  for (ssize_t n; (n = recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0;) records.push_back(n);
  EXPECT_EQ(records, (std::vector<ssize_t>{1400, 1400, 200}));
}

TEST(YstSend, PartialSendsAndReadsMeetWhole) {
  Pair p;
  int small = 4096;
  // A small send buffer ensures 200000 bytes cannot all go in one call, so the first send has to
  // be partial (result 2).
  ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int total = 200000;
  std::vector<uint8_t> out(total), in(total);
  // Adding i / 256 makes bytes 256 apart differ, so a block that arrives in the wrong place
  // changes the comparison.
  for (int i = 0; i < total; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 256);

  int sent = 0, got = 0;
  int r = YST_TCPSendDataNB(p.a, out.data(), &sent, total);
  EXPECT_EQ(r, 2);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, total);
  EXPECT_EQ(YST_TCPSendDataNB(p.a, out.data(), &sent, total), 1);  // full: nothing moved

  bool sendDone = false, recvDone = false, sawPartialRecv = false;
  // Sender and receiver take turns on one thread; 0 means done, 2 means part moved and 1 means
  // nothing moved. The iteration bound stops a stall from hanging the test.
  for (int i = 0; i < 100000 && !(sendDone && recvDone); ++i) {
    if (!sendDone) {
      int s = YST_TCPSendDataNB(p.a, out.data(), &sent, total);
      ASSERT_GE(s, 0);
      sendDone = s == 0;
    }
    if (!recvDone) {
      int q = YST_TCPRecvDataNB(p.b, in.data(), &got, total);
      ASSERT_GE(q, 0);
      sawPartialRecv = sawPartialRecv || q == 2;
      recvDone = q == 0;
    }
  }
  ASSERT_TRUE(sendDone && recvDone);
  EXPECT_TRUE(sawPartialRecv);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(in, out);
}

TEST(YstRecv, HeadThenBodyLeavesTheBodyUnread) {
  Pair p;
  char head[256];
  int progress = 0;
  // Result 1 means nothing has arrived and 2 means a partial head (progress 10). Result 0 comes
  // once "\r\n\r\n" is seen, which leaves the head NUL-terminated and the body bytes in the
  // socket.
  EXPECT_EQ(YST_TCPRecvHeadNB(p.b, head, sizeof head, &progress, "\r\n\r\n"), 1);
  put(p.a, "POST /x HT");
  EXPECT_EQ(YST_TCPRecvHeadNB(p.b, head, sizeof head, &progress, "\r\n\r\n"), 2);
  EXPECT_EQ(progress, 10);
  EXPECT_EQ(YST_TCPRecvHeadNB(p.b, head, sizeof head, &progress, "\r\n\r\n"), 1);
  put(p.a, "TP/1.1\r\n\r\nBODY");
  EXPECT_EQ(YST_TCPRecvHeadNB(p.b, head, sizeof head, &progress, "\r\n\r\n"), 0);
  EXPECT_EQ(progress, 0);
  EXPECT_STREQ(head, "POST /x HTTP/1.1\r\n\r\n");
  char body[8] = {};
  int bp = 0;
  EXPECT_EQ(YST_TCPRecvDataNB(p.b, body, &bp, 4), 0);
  EXPECT_STREQ(body, "BODY");
  // Result 1: the body was taken whole and nothing else waits.
  EXPECT_EQ(YST_TCPRecvDataNB(p.b, body, &bp, 4), 1);
}

// An 8-byte head holds 7 characters plus NUL, so without "\r\n" the read stops at 7 bytes with -2.
TEST(YstRecv, HeadOverflowsAtSizeMinusOne) {
  Pair p;
  put(p.a, "0123456789");
  char head[8];
  int progress = 0;
  EXPECT_EQ(YST_TCPRecvHeadNB(p.b, head, sizeof head, &progress, "\r\n"), -2);
  EXPECT_STREQ(head, "0123456");
  char rest[4] = {};
  EXPECT_EQ(recv(p.b, rest, 3, 0), 3);  // the bytes after the overflow stay unread
  EXPECT_EQ(std::string(rest), "789");
}

TEST(YstRecv, PeerCloseAndErrors) {
  struct {
    const char* name;
    int (*fn)(int, void*, int*, int);
    int expect;
  } cases[] = {{"NB2 tells the close", YST_TCPRecvDataNB2, -2}, {"NB folds it into -1", YST_TCPRecvDataNB, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[8];
    int progress = 0;
    Pair q;
    put(q.b, "ab");
    q.close_b();
    // The bytes sent before the close come first, as a partial read (2) with progress 2; only the
    // next call reports the close.
    EXPECT_EQ(c.fn(q.a, buf, &progress, 8), 2);
    EXPECT_EQ(progress, 2);
    EXPECT_EQ(c.fn(q.a, buf, &progress, 8), c.expect);
  }
  Pair p;
  p.close_b();
  char head[16];
  int progress = 0;
  EXPECT_EQ(YST_TCPRecvHeadNB(p.a, head, sizeof head, &progress, "\r\n"), -1);
  int sp = 0;
  EXPECT_EQ(YST_TCPSendDataNB(p.a, "x", &sp, 1), -1);  // EPIPE, and no SIGPIPE
}

// A progress value below 0 or past the target length (4 here) gets -1 from both the send and
// receive helpers, and the head reader refuses -3 the same way.
TEST(YstRecv, ProgressOutsideTheTargetIsRefused) {
  Pair p;
  put(p.a, "abcdef");
  char buf[4];
  for (int bad : {-1, 5}) {
    int progress = bad;
    EXPECT_EQ(YST_TCPRecvDataNB(p.b, buf, &progress, 4), -1);
    EXPECT_EQ(YST_TCPSendDataNB(p.a, buf, &progress, 4), -1);
  }
  int progress = -3;
  EXPECT_EQ(YST_TCPRecvHeadNB(p.b, buf, sizeof buf, &progress, "\r\n"), -1);
}

// The first block checks that a blocking receive waits across two pieces sent 50 ms apart and
// returns 1 once all 10 bytes are in. The second block checks that a peer shutting down after 3 of
// the 10 bytes makes it return 0.
TEST(YstRecv, BlockingFillAcrossPiecesCloseAndTimeout) {
  {
    TcpPair t;
    ASSERT_GE(t.server, 0);
    std::thread w([&] {
      put(t.client, "01234");
      OBL_Sleep(50);
      put(t.client, "56789");
    });
    char buf[10];
    EXPECT_EQ(YST_TCPRecvData(t.server, buf, 10, 5), 1);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    w.join();
    uint8_t byte = 0;
    EXPECT_EQ(YST_TCPRecvByte(t.server, &byte, -1), 0);  // nothing there: polled, timed out
  }
  {
    TcpPair t;
    put(t.client, "abc");
    shutdown(t.client, SHUT_WR);
    char buf[10];
    EXPECT_EQ(YST_TCPRecvData(t.server, buf, 10, 5), 0);
  }
}

// Start-up is counted: after two starts the first cleanup returns 1 and the cache still knows the
// name that the query added. The second cleanup returns 0 and the cache is gone, and a further
// cleanup also returns 0.
TEST(YstStartup, StartsCountedAndReportsVersions) {
  ASSERT_EQ(YST_Startup(), 0);
  ASSERT_EQ(YST_Startup(), 0);
  EXPECT_EQ(DNS_QueryIP("cache-is-running"), 0u);
  EXPECT_EQ(YST_Cleanup(), 1);
  uint32_t a = 1;
  EXPECT_EQ(DNS_FindHost("cache-is-running", &a), 0);  // still started
  EXPECT_EQ(YST_Cleanup(), 0);
  EXPECT_EQ(DNS_FindHost("cache-is-running", &a), -1);
  EXPECT_EQ(YST_Cleanup(), 0);

  std::vector<std::pair<std::string, std::string>> seen;
  // A capture-less lambda converts to the function pointer, and `seen` travels through the user
  // pointer.
  YST_ReportVersion(&seen, [](void* u, const char* n, const char* v) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(u)->emplace_back(n, v);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"OBL", "v2.2021.1.24"}, {"YST", "v2.2020.3.6"}}));
  EXPECT_EQ(YST_GetCpuRate(), 30);
  EXPECT_EQ(YST_GetMemRate(), 40);
}

}  // namespace
