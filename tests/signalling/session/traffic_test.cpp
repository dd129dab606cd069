// Online traffic: responses by transaction id out of order, platform-started messages
// routed to their queues, keepalives both ways, request and session time-outs.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <map>
#include <string>

#include "cas_peer.h"
#include "nksession/engine.h"

namespace {

using namespace nktest;

std::string request_for(const char* optid, int idx) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><M Type=\"ComReq\"><C Type=\"C\" EPID=\"EP-1\"><Res Type=\"ST\" "
         "Idx=\"" +
         std::to_string(idx) + "\" OptID=\"" + optid + "\"></Res></C></M>";
}

int idx_of(const char* body) {
  const char* p = std::strstr(body, "Idx=\"");
  return p ? std::atoi(p + 5) : -1;
}

class Online : public ::testing::Test {
 protected:
  NkLib lib;
  CasPeer cas;
  Handle h;

  void online(const std::string& scenario, const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(cas.start(scenario, args));
    ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
    ASSERT_EQ(cas.control("WAIT 1").rfind("OK", 0), 0u);
  }
};

TEST_F(Online, ResponsesFindTheirRequestsWhateverTheOrder) {
  // Answers to C_SLOW come 300 ms late, so the later C_FAST requests are answered first.
  online("basic", {"--set", "answers=[{\"optid\":\"C_SLOW\",\"delay_ms\":300}]"});
  std::map<uint32_t, int> sent;  // transaction id -> Idx
  for (int i = 0; i < 200; ++i) {
    const std::string req = request_for(i < 20 ? "C_SLOW" : "C_FAST", i);
    uint32_t id = 0;
    ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, i % 4, &id), 0);
    sent[id] = i;
  }
  ASSERT_EQ(sent.size(), 200u);
  // Polled newest first: each id gets exactly its own answer.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    char* body = nullptr;
    int len = 0, crypt = -1;
    ASSERT_EQ(poll_until([&] { return llNK_RecvResponse(h.h, it->first, &body, &len, &crypt); }), 0);
    EXPECT_EQ(idx_of(body), it->second);
    EXPECT_EQ(crypt, it->second % 4);
    NK_Free(h.h, body);
    // Taken once: the id is no longer pending.
    EXPECT_EQ(llNK_RecvResponse(h.h, it->first, &body, &len, nullptr), -1);
  }
}

TEST_F(Online, ResponsesInArrivalOrderWithoutTransactionId) {
  online("basic", {"--set", "answers=[{\"optid\":\"C_SLOW\",\"delay_ms\":300}]"});
  uint32_t slow = 0, fast = 0;
  const std::string a = request_for("C_SLOW", 1), b = request_for("C_FAST", 2);
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", a.c_str(), static_cast<int>(a.size()) + 1, 0, &slow), 0);
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", b.c_str(), static_cast<int>(b.size()) + 1, 0, &fast), 0);
  std::vector<uint32_t> order;
  for (int n = 0; n < 2; ++n) {
    uint32_t id = 0;
    char* body = nullptr;
    int len = 0, crypt = 0;
    ASSERT_EQ(poll_until([&] { return llNK_RecvResponseNoTransID(h.h, &id, &body, &len, &crypt); }), 0);
    order.push_back(id);
    NK_Free(h.h, body);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{fast, slow}));
  char* body = nullptr;
  int len = 0;
  EXPECT_EQ(llNK_RecvResponse(h.h, slow, &body, &len, nullptr), -1);
}

TEST_F(Online, CancelledAndUnawaitedAnswersAreDropped) {
  online("basic");
  const std::string req = request_for("C_X", 5);
  uint32_t id = 0;
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 0, &id), 0);
  llNK_CancelResponse(h.h, id);
  ASSERT_EQ(llNK_SendRequestNoResponse(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 3), 0);
  // Both answers come back and neither is kept.
  for (int i = 0; i < 6000 && cas.recordLines("answer").size() < 2; ++i) {
    llNK_Run(h.h);
    OBL_Sleep(5);
  }
  for (int i = 0; i < 50; ++i) {
    llNK_Run(h.h);
    OBL_Sleep(2);
  }
  uint32_t any = 0;
  char* body = nullptr;
  int len = 0, crypt = 0;
  EXPECT_EQ(llNK_RecvResponseNoTransID(h.h, &any, &body, &len, &crypt), 1);
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), -1);
}

TEST_F(Online, PlatformMessagesGoToTheirQueues) {
  online("basic");
  ASSERT_EQ(cas.control("NOTIFY last 3 <M Type=\"Event\"><E ID=\"n1\"/></M>").rfind("OK", 0), 0u);
  ASSERT_EQ(cas.control("NOTIFYEX last 6 2 <M Type=\"Event\"><E ID=\"x6\"/></M>").rfind("OK", 0), 0u);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(
        cas.control("REPORT last 1 <M Type=\"ComRpt\"><Res Idx=\"" + std::to_string(i) + "\"/></M>").rfind("OK", 0),
        0u);
  ASSERT_EQ(cas.control("REQUEST last 0 <M Type=\"ComReq\"><C Type=\"G\"/></M>").rfind("OK", 0), 0u);

  char* body = nullptr;
  int len = 0, crypt = -1, type = 0;
  ASSERT_EQ(NK_RecvNotify(h.h, &body, &len, &crypt), 0);
  EXPECT_NE(std::strstr(body, "ID=\"n1\""), nullptr);
  EXPECT_EQ(crypt, 3);
  NK_Free(h.h, body);
  ASSERT_EQ(NK_RecvNotifyEx(h.h, &type, &body, &len, &crypt), 0);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(crypt, 2);
  EXPECT_NE(std::strstr(body, "ID=\"x6\""), nullptr);
  NK_Free(h.h, body);

  unsigned char srcType = 0;
  char srcId[48] = {};
  uint32_t trans = 0;
  ASSERT_EQ(poll_until([&] { return llNK_RecvRequest(h.h, &srcType, srcId, &body, &len, &trans, &crypt); }), 0);
  EXPECT_EQ(srcType, 5);
  EXPECT_GE(trans, 0x40000000u);
  NK_Free(h.h, body);
  const std::string rsp = "<M Type=\"ComRsp\"><C Type=\"G\" SPError=\"0\"/></M>";
  EXPECT_EQ(llNK_SendResponse(h.h, 5, "", rsp.c_str(), static_cast<int>(rsp.size()) + 1, trans, 1), 0);

  // Three reports were sent while none was taken: two are kept.
  int reports = 0;
  for (int i = 0; i < 100; ++i) {
    int r = llNK_RecvReport(h.h, &body, &len, &crypt);
    if (r == 0) {
      EXPECT_NE(std::strstr(body, ("Idx=\"" + std::to_string(reports) + "\"").c_str()), nullptr);
      ++reports;
      NK_Free(h.h, body);
    }
    OBL_Sleep(2);
  }
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(llNK_RecvNotify(h.h, &body, &len, &crypt), 1);

  // Our notifies: plain, extended (type 6) and a refused type 4.
  const std::string n = "<M Type=\"Event\"/>";
  EXPECT_EQ(llNK_SendNotify(h.h, 5, "", n.c_str(), static_cast<int>(n.size()) + 1, 0), 0);
  EXPECT_EQ(llNK_SendNotifyEx(h.h, 5, "", n.c_str(), static_cast<int>(n.size()) + 1, 0, 6), 0);
  EXPECT_EQ(llNK_SendNotifyExWithDomainRoad(h.h, 5, "DR-1", n.c_str(), static_cast<int>(n.size()) + 1, 0, 6), 0);
  EXPECT_EQ(llNK_SendNotifyEx(h.h, 5, "", n.c_str(), static_cast<int>(n.size()) + 1, 0, 4), 2);
  EXPECT_EQ(llNK_SendNotifyExWithDomainRoad(h.h, 5, "", n.c_str(), static_cast<int>(n.size()) + 1, 0, 4), 2);
  for (int i = 0; i < 6000 && (cas.recordLines("notify").size() < 3 || cas.recordLines("response").empty()); ++i) {
    llNK_Run(h.h);
    OBL_Sleep(5);
  }
  const auto notifies = cas.recordLines("notify");
  ASSERT_EQ(notifies.size(), 3u) << cas.recordText();
  EXPECT_NE(notifies[0].find("\"notify_type\": 3"), std::string::npos);
  EXPECT_NE(notifies[1].find("\"notify_type\": 6"), std::string::npos);
  EXPECT_NE(notifies[2].find("\"domain_road\": 1"), std::string::npos) << notifies[2];
  const auto responses = cas.recordLines("response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_NE(responses[0].find("\"trans\": " + std::to_string(trans)), std::string::npos) << responses[0];
}

TEST_F(Online, KeepalivesBothWays) {
  // The server announces a 1 s interval and keeps to it; our side sends one when its own
  // interval has passed since its last send and nothing waits in the queue.
  online("basic", {"--set", "register.extension.keepalive_s=1"});
  // 2.5 s of real time at least: the server's keepalives arrive and ours go out. The server
  // records ours as it reads them, which a loaded machine may hold up: pumped on until it has
  // two (the 30 s only guard a hang).
  for (int i = 0; i < 15000 && (i < 1250 || cas.recordLines("keepalive").size() < 2); ++i) {
    ASSERT_EQ(llNK_Run(h.h), 0);
    OBL_Sleep(2);
  }
  EXPECT_GE(cas.recordLines("keepalive").size(), 2u);
  // Our session time-out is 30 s since the last receive: the server's keepalives keep
  // refreshing it, so pushing the clock 20 s at a time never ends the session.
  for (int i = 0; i < 3; ++i) {
    g_tickOffset += 20000;
    for (int k = 0; k < 700; ++k) {
      ASSERT_EQ(llNK_Run(h.h), 0) << i;
      OBL_Sleep(2);
    }
  }
  EXPECT_EQ(cas.recordLines("violation").size(), 0u) << cas.recordText();
}

TEST_F(Online, RequestTimeOutForgetsTheRequest) {
  online("basic", {"--set", "answers=[{\"optid\":\"C_MUTE\",\"mode\":\"silent\"}]"});
  // Shorter than the session time-out, which pushing the clock must not reach.
  llNK_SetRequestTimeOut(h.h, 5000);
  const std::string req = request_for("C_MUTE", 1);
  uint32_t id = 0;
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 0, &id), 0);
  char* body = nullptr;
  int len = 0;
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 1);
  g_tickOffset += 4900;
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 1);
  g_tickOffset += 200;
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 3);
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), -1);
}

// A caller that waits on the socket between steps learns from the timer call when a step
// has timed work: the keepalive, then a request's time-out once one is out, then due at once.
TEST_F(Online, TimerInfoNamesTheNextTimedWork) {
  online("basic", {"--set", "server_keepalive_ms=0", "--set", "answers=[{\"optid\":\"C_MUTE\",\"mode\":\"silent\"}]"});
  ASSERT_EQ(llNK_Run(h.h), 0);
  int ms = -1;
  ASSERT_EQ(llNK_GetTimerInfo(h.h, &ms), 0);
  EXPECT_GT(ms, 8000);  // the 10 s keepalive, less the time since the last send
  EXPECT_LE(ms, 10001);
  EXPECT_EQ(llNK_GetTimerInfo(h.h, nullptr), 2);
  EXPECT_EQ(llNK_GetTimerInfo(nullptr, &ms), 2);

  llNK_SetRequestTimeOut(h.h, 5000);
  const std::string req = request_for("C_MUTE", 1);
  uint32_t id = 0;
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 0, &id), 0);
  ASSERT_EQ(llNK_GetTimerInfo(h.h, &ms), 0);
  EXPECT_GT(ms, 3000);
  EXPECT_LE(ms, 5001);
  g_tickOffset += 5001;
  ASSERT_EQ(llNK_GetTimerInfo(h.h, &ms), 0);
  EXPECT_EQ(ms, 0);
  char* body = nullptr;
  int len = 0;
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 3);
  ASSERT_EQ(llNK_GetTimerInfo(h.h, &ms), 0);
  EXPECT_LE(ms, 5000);  // the keepalive again, now nearer
  g_tickOffset += 5001;
  ASSERT_EQ(llNK_GetTimerInfo(h.h, &ms), 0);
  EXPECT_EQ(ms, 0);
}

// A caller that watches the socket itself and reports its readiness: once it has reported,
// the calls take what is buffered and read the socket again only after a new report, while
// a caller that never reports (every test above) has it read in every step.
TEST_F(Online, ReadinessReportsGateTheReadsOnceACallerGivesThem) {
  online("basic", {"--set", "server_keepalive_ms=0", "--set", "answers=[{\"optid\":\"C_SLOW\",\"delay_ms\":200}]"});
  int sock = -1, events = 0;
  ASSERT_EQ(llNK_GetPollInfo(h.h, &sock, &events), 0);
  llNK_SetSocketReady(h.h);
  const std::string req = request_for("C_SLOW", 1);
  uint32_t id = 0;
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 0, &id), 0);
  char* body = nullptr;
  int len = 0;
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 1);  // read, found drained
  pollfd p{sock, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);                              // the answer is on the socket
  EXPECT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 1);  // not read: no report yet
  EXPECT_EQ(llNK_GetPollInfo(h.h, &sock, &events), 0);
  llNK_SetSocketReady(h.h);
  ASSERT_EQ(llNK_RecvResponse(h.h, id, &body, &len, nullptr), 0);
  EXPECT_EQ(idx_of(body), 1);
  NK_Free(h.h, body);
}

TEST_F(Online, SilentPeerEndsTheSession) {
  online("basic");
  ASSERT_EQ(cas.control("SILENCE last on").rfind("OK", 0), 0u);
  EXPECT_EQ(llNK_Run(h.h), 0);
  g_tickOffset += 30500;
  EXPECT_EQ(llNK_Run(h.h), -3);
  uint32_t id = 0;
  EXPECT_EQ(llNK_SendRequest(h.h, 5, "", "x", 2, 0, &id), -3);
}

TEST_F(Online, TransactionIdsSkipTheLastValue) {
  online("basic");
  {
    std::lock_guard<std::recursive_mutex> g(h.h->lock);
    h.h->transCounter = 0xFFFFFFFEu;
  }
  const std::string req = request_for("C_X", 1);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 0, &a), 0);
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 0, &b), 0);
  EXPECT_EQ(a, 0xFFFFFFFEu);
  EXPECT_EQ(b, 0u);
  char* body = nullptr;
  int len = 0;
  for (uint32_t id : {a, b}) {
    ASSERT_EQ(poll_until([&] { return llNK_RecvResponse(h.h, id, &body, &len, nullptr); }), 0);
    NK_Free(h.h, body);
  }
}

TEST_F(Online, StopEndsTheSession) {
  online("basic");
  NK_Stop(h.h);
  EXPECT_EQ(llNK_Run(h.h), -7);
  char* body = nullptr;
  int len = 0;
  EXPECT_EQ(llNK_RecvNotify(h.h, &body, &len, nullptr), -7);
}

TEST(SessionTimeOut, AppliesWhileRegistering) {
  NkLib lib;
  CasPeer cas;
  ASSERT_TRUE(cas.start("basic", {"--set", "register.stall_at=challenge"}));
  unsigned char hash[16];
  NK_Md5(hash, "admin");
  Handle h;
  ASSERT_EQ(llNK_Create("127.0.0.1", static_cast<unsigned short>(cas.port), "admin", hash, "EP-1", "a", "c", nullptr, 0,
                        nullptr, &h.h),
            0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(llNK_GetConnectStatus(h.h), 1);
    OBL_Sleep(2);
  }
  g_tickOffset += 30500;
  EXPECT_EQ(llNK_GetConnectStatus(h.h), -3);
}

TEST(SessionTimeOut, WithoutChatOnACallersSocket) {
  NkLib lib;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  OBL_SetNonBlock(fds[0], 1);
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(llNK_CreateWithoutChat(fds[0], 1000, 3000, 0, key, nullptr), nullptr);
  NK_HANDLE h = llNK_CreateWithoutChat(fds[0], 1000, 3000, 0, key, "EP-9");
  ASSERT_NE(h, nullptr);
  const std::string n = "<M/>";
  EXPECT_EQ(llNK_SendNotify(h, 5, "", n.c_str(), 5, 3), 0);
  uint8_t wire[64] = {};
  ASSERT_EQ(recv(fds[1], wire, sizeof wire, 0), 24 + 16);
  EXPECT_EQ(wire[0], '$');
  EXPECT_EQ(wire[4], 3);
  EXPECT_EQ(wire[40 - 16] ^ key[0], '<');
  NK_Delete(h);  // closes the socket it was given
  close(fds[1]);
}

}  // namespace
