// Ombrel sockets against real peers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "obl/obl.h"

namespace {

// Every line the library prints through the hook lands here; the mutex guards it between the hook
// and logged.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

int capture(const char* format, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof buf, format, args);
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.emplace_back(buf);
  return 0;
}

bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  for (const auto& l : g_lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Loopback in network byte order, the form the address calls take and return, as the check of
// AddrToU32 against htonl shows.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class OblSocket : public ::testing::Test {
 protected:
  // The print hook is installed and the captured lines are cleared for each test, so logged sees
  // only this test's output.
  void SetUp() override {
    OBL_SetPrintHook(capture);
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  void TearDown() override {
    for (int s : socks_) close(s);
    OBL_SetPrintHook(nullptr);
  }
  // Only non-negative results are kept, so a failed call's -1 passes through to the assertion
  // unchanged.
  int keep(int s) {
    if (s >= 0) socks_.push_back(s);
    return s;
  }
  uint16_t listen_port(int* ls) {
    *ls = keep(OBL_TCPListen(0, 4));
    uint16_t port = 0;
    EXPECT_EQ(OBL_TCPGetLocalAddr(*ls, nullptr, &port), 1);
    return port;
  }
  // A port nobody listens on: bound, read, and released again.
  static uint16_t free_port() {
    // Binding to port 0 and reading the name back gives a port that was free a moment ago; closing
    // the socket releases it, so nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return ntohs(sa.sin_port);
  }
  // Connected pair: client made with OBL_TCPConnect, server side accepted.
  void pair(int* client, int* server) {
    int ls;
    uint16_t port = listen_port(&ls);
    *client = keep(OBL_TCPConnect(kLoopback, port, 5));
    ASSERT_GE(*client, 0);
    *server = keep(OBL_TCPAcceptTimeout(ls, 5));
    ASSERT_GE(*server, 0);
  }
  std::vector<int> socks_;
};

TEST(OblAddr, ConvertsBothWays) {
  char buf[16];
  uint32_t a = OBL_AddrToU32("10.1.2.3");
  EXPECT_EQ(a, htonl(0x0A010203u));
  EXPECT_STREQ(OBL_U32ToAddr(a, buf), "10.1.2.3");
  EXPECT_STREQ(OBL_U32ToAddr(0xFFFFFFFFu, buf), "255.255.255.255");
  EXPECT_EQ(OBL_AddrToU32("no.such.address"), 0xFFFFFFFFu);
  EXPECT_EQ(OBL_AddrToU32(nullptr), 0xFFFFFFFFu);
}

TEST(OblStart, CountsStartsAndIgnoresExtraCleanups) {
  // Cleanup returns the starts still counted after it: two starts give 1 and then 0, and extra
  // cleanups stay at 0.
  EXPECT_EQ(OBL_Cleanup(), 0);  // never started: nothing happens
  ASSERT_EQ(OBL_Startup(), 0);
  ASSERT_EQ(OBL_Startup(), 0);
  EXPECT_EQ(OBL_Cleanup(), 1);
  EXPECT_EQ(OBL_Cleanup(), 0);
  EXPECT_EQ(OBL_Cleanup(), 0);
}

TEST_F(OblSocket, ProbeOfNoSocketFailsAtOnce) {
  // An invalid socket is refused without any wait, and the refusal is logged with the socket
  // number.
  EXPECT_EQ(OBL_SocketProbe(-1, 0, 0), -1);
  EXPECT_TRUE(logged("-1 sock probe invalid socket.\r\n"));
  EXPECT_EQ(OBL_TCPConnectProbe(-1), -1);
}

TEST_F(OblSocket, NonBlockingConnectIsProbedToReady) {
  int ls;
  uint16_t port = listen_port(&ls);
  int s = keep(OBL_TCPConnectNB(kLoopback, port));
  ASSERT_GE(s, 0);
  int r = 1;
  // The probe returns 1 while the connect is pending; polling 1 ms apart up to 5000 times allows
  // about five seconds.
  for (int i = 0; i < 5000 && r == 1; ++i) {
    r = OBL_TCPConnectProbe(s);
    if (r == 1) OBL_Sleep(1);
  }
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(logged(std::to_string(s) + " tcp connect probe ok.\r\n"));
  int c = keep(OBL_TCPAcceptTimeout(ls, 5));
  ASSERT_GE(c, 0);
  uint32_t peer = 0;
  uint16_t peerPort = 0;
  ASSERT_EQ(OBL_TCPGetPeerAddr(c, &peer, &peerPort), 1);
  EXPECT_EQ(peer, kLoopback);
  uint16_t localPort = 0;
  ASSERT_EQ(OBL_TCPGetLocalAddr(s, nullptr, &localPort), 1);
  // The accepted side's peer port equals the client's local port, showing these are the two ends
  // of one connection.
  EXPECT_EQ(peerPort, localPort);
  EXPECT_EQ(OBL_SocketProbe(s, 1, 1), 0);   // writable
  EXPECT_EQ(OBL_SocketProbe(c, -1, 0), 1);  // nothing to read yet: polled, timed out
}

TEST_F(OblSocket, ClosedPortGivesRefused) {
  uint16_t port = free_port();
  int s = keep(OBL_TCPConnectNB(kLoopback, port));
  if (s < 0) {
    // Loopback may refuse inside connect() itself; the failure must then be logged.
    EXPECT_TRUE(logged("tcp connect nonblock failed: " + std::to_string(ECONNREFUSED)));
    return;
  }
  int r = 1;
  for (int i = 0; i < 5000 && r == 1; ++i) {
    r = OBL_TCPConnectProbeWithErrNo(s);
    if (r == 1) OBL_Sleep(1);
  }
  // A refused non-blocking connect probes to -4, and a blocking connect to the same port gives -1
  // with the timeout line logged.
  EXPECT_EQ(r, -4);
  EXPECT_EQ(OBL_TCPConnect(kLoopback, port, 2), -1);
  EXPECT_TRUE(logged("tcp connect timeout.\r\n"));
}

TEST_F(OblSocket, NonBlockingReceiveTellsCloseFromError) {
  int c1, s1, c2, s2;
  // Two pairs are made so that each receive variant sees the peer's close on a socket of its own.
  pair(&c1, &s1);
  pair(&c2, &s2);
  char buf[16];
  ASSERT_EQ(OBL_SetNonBlock(s1, 1), 0);
  EXPECT_EQ(OBL_TCPRecvNB(s1, buf, sizeof buf), 0);  // would block
  EXPECT_EQ(OBL_TCPRecvNB2(s1, buf, sizeof buf), 0);
  ASSERT_EQ(send(c1, "abc", 3, 0), 3);
  EXPECT_EQ(OBL_TCPRecv(s1, buf, sizeof buf, 5), 3);
  shutdown(c1, SHUT_WR);
  shutdown(c2, SHUT_WR);
  EXPECT_EQ(OBL_SocketProbe(s1, 5, 0), 0);
  EXPECT_EQ(OBL_SocketProbe(s2, 5, 0), 0);
  // On an orderly close NB2 returns -2, while NB returns -1 and logs it; a blocking receive then
  // also gives -1.
  EXPECT_EQ(OBL_TCPRecvNB2(s1, buf, sizeof buf), -2);
  EXPECT_EQ(OBL_TCPRecvNB(s2, buf, sizeof buf), -1);
  EXPECT_TRUE(logged("tcp recv nonblock gracefully failed"));
  EXPECT_EQ(OBL_TCPRecv(s2, buf, sizeof buf, 1), -1);
}

TEST_F(OblSocket, BlockingReceiveTimesOutWithZero) {
  int c, s;
  pair(&c, &s);
  char buf[4];
  // With -1 as the timeout, a receive with nothing sent gives 0 and an accept with no client
  // waiting gives -1.
  EXPECT_EQ(OBL_TCPRecv(s, buf, sizeof buf, -1), 0);
  int ls;
  listen_port(&ls);
  EXPECT_EQ(OBL_TCPAcceptTimeout(ls, -1), -1);
}

TEST_F(OblSocket, UdpEmptyOversizeAndWhole) {
  int rx = keep(OBL_UDPBind(kLoopback, 0));
  int tx = keep(OBL_UDPSocket());
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  uint16_t port = 0;
  ASSERT_EQ(OBL_TCPGetLocalAddr(rx, nullptr, &port), 1);
  char buf[64];
  {
    // The lines are cleared again so the check below sees only what the empty receive logs.
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  EXPECT_EQ(OBL_UDPRecvFromNB(rx, buf, sizeof buf, nullptr, nullptr), -1);
  {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    EXPECT_TRUE(g_lines.empty());  // an empty socket is not worth a line
  }
  char big[100];
  memset(big, 'x', sizeof big);
  // The 100-byte datagram exceeds the 64-byte buffer. It gives -1 and a log line, and it is
  // consumed, since the next receive gets hello.
  ASSERT_EQ(OBL_UDPSendToNB(tx, big, sizeof big, kLoopback, port), 0);
  ASSERT_EQ(OBL_UDPSendToNB(tx, "hello", 5, kLoopback, port), 0);
  ASSERT_EQ(OBL_SocketProbe(rx, 5, 0), 0);
  EXPECT_EQ(OBL_UDPRecvFromNB(rx, buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_TRUE(logged("nonblock package is too large.\r\n"));
  uint32_t from = 0;
  uint16_t fromPort = 0;
  ASSERT_EQ(OBL_SocketProbe(rx, 5, 0), 0);
  ASSERT_EQ(OBL_UDPRecvFromNB(rx, buf, sizeof buf, &from, &fromPort), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from, kLoopback);
  uint16_t txPort = 0;
  ASSERT_EQ(OBL_TCPGetLocalAddr(tx, nullptr, &txPort), 1);
  EXPECT_EQ(fromPort, txPort);
}

// Datagrams sent many to a call come out the same, in order, whether the receiving socket
// takes them one to a slot or coalesced several to a slot; a batch receive also reports a
// datagram too large for its slot.
TEST_F(OblSocket, UdpBatchesKeepEveryDatagram) {
  for (bool coalesce : {false, true}) {
    SCOPED_TRACE(coalesce);
    int rx = keep(OBL_UDPBind(kLoopback, 0));
    int tx = keep(OBL_UDPSocket());
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    // Coalescing is expected only when it is asked for and the socket accepts it, so the test also
    // passes where that call fails.
    const bool coalescing = coalesce && OBL_UDPAllowCoalescing(rx) == 0;
    bool saw_coalesced = false;
    uint16_t port = 0;
    ASSERT_EQ(OBL_TCPGetLocalAddr(rx, nullptr, &port), 1);
    // 46 datagrams of 1400 bytes and a short one, each numbered in its bytes.
    std::vector<uint8_t> data(46 * 1400 + 300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 1400 * 7 + i % 251);
    // Split into 1400-byte segments, the data goes out as 47 datagrams in one call.
    ASSERT_EQ(OBL_UDPSendSegmentsNB(tx, data.data(), static_cast<int>(data.size()), 1400, kLoopback, port), 47);
    const char small[] = "batch";
    // The first datagram gathers "ba" and "tch" from two pieces and the second sends all five
    // bytes from one, so both arrive as batch.
    const OBLUDPOut two[] = {{small, 2, small + 2, 3}, {small, 5, nullptr, 0}};
    ASSERT_EQ(OBL_UDPSendToBatchNB(tx, two, 2, kLoopback, port), 2);

    std::vector<std::vector<uint8_t>> got;
    // Eight slots of 65536 bytes each give room for any UDP payload, including a coalesced run.
    std::vector<uint8_t> slots(8 * 65536);
    for (int round = 0; round < 100 && got.size() < 49; ++round) {
      ASSERT_EQ(OBL_SocketProbe(rx, 5, 0), 0);
      OBLUDPIn in[8];
      for (int i = 0; i < 8; ++i) in[i] = OBLUDPIn{slots.data() + i * 65536, 65536, 0, 0, 0, 0};
      const int n = OBL_UDPRecvFromBatchNB(rx, in, 8);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(in[i].addr, kLoopback);
        const uint8_t* p = static_cast<const uint8_t*>(in[i].buffer);
        // A positive segment marks a coalesced slot, which is split back at that size with a
        // shorter final piece; otherwise the slot holds one datagram.
        const int step = in[i].segment > 0 ? in[i].segment : in[i].length;
        saw_coalesced = saw_coalesced || in[i].segment > 0;
        for (int at = 0; at < in[i].length; at += step)
          got.emplace_back(p + at, p + at + std::min(step, in[i].length - at));
      }
    }
    ASSERT_EQ(got.size(), 49u);
    // Sent with segmentation offload, received whole where the socket allows it.
    EXPECT_EQ(saw_coalesced, coalescing);
    for (size_t k = 0; k < 47; ++k) {
      const size_t from = k * 1400, n = std::min<size_t>(1400, data.size() - from);
      EXPECT_EQ(got[k], std::vector<uint8_t>(data.begin() + from, data.begin() + from + n)) << k;
    }
    EXPECT_EQ(std::string(got[47].begin(), got[47].end()), "batch");
    EXPECT_EQ(std::string(got[48].begin(), got[48].end()), "batch");
    // One too large for its slot.
    ASSERT_EQ(OBL_UDPSendToNB(tx, data.data(), 2000, kLoopback, port), 0);
    ASSERT_EQ(OBL_SocketProbe(rx, 5, 0), 0);
    OBLUDPIn one{slots.data(), 1500, 0, 0, 0, 0};
    ASSERT_EQ(OBL_UDPRecvFromBatchNB(rx, &one, 1), 1);
    // A 2000-byte datagram in a 1500-byte slot still comes back as one entry, with length -1, and
    // it is consumed, since the next receive finds nothing.
    EXPECT_EQ(one.length, -1);
    EXPECT_EQ(OBL_UDPRecvFromBatchNB(rx, &one, 1), 0);
  }
}

TEST_F(OblSocket, ListenOnBusyPortFails) {
  int ls;
  uint16_t port = listen_port(&ls);
  // The port still held by the first listener cannot be bound again, and the bind failure is
  // logged.
  EXPECT_EQ(OBL_TCPListen(port, 1), -1);
  EXPECT_TRUE(logged("tcp bind failed"));
}

}  // namespace
