// What a session holds for its caller is charged through the caller's hook before it is
// allocated, and given back as it goes; what nobody takes is not held at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cas_peer.h"
#include "hold_ledger.h"
#include "nksession/engine.h"

namespace {

using namespace nktest;

class Held : public ::testing::Test {
 protected:
  NkLib lib;
  CasPeer cas;
  Handle h;
  Ledger ledger;

  // Online with the hook set, as a caller sets it: right after the create call.
  void online(int maxRequests = -1) {
    ASSERT_TRUE(cas.start("basic"));
    unsigned char hash[16];
    NK_Md5(hash, "admin");
    ASSERT_EQ(llNK_Create("127.0.0.1", static_cast<unsigned short>(cas.port), "admin", hash, "EP-1", "area-1",
                          "CU-test", nullptr, 0, nullptr, &h.h),
              0);
    ASSERT_EQ(llNK_SetHoldFun(h.h, &Ledger::fun, &ledger), 0);
    llNK_SetMaxRecvRequestListLen(h.h, maxRequests);
    ASSERT_EQ(wait_connect(h.h), 0);
    ASSERT_EQ(cas.control("WAIT 1").rfind("OK", 0), 0u);
  }

  // Steps the session until `done` holds; false on time-out.
  template <class F>
  bool step_until(F done, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 2) {
      if (done()) return true;
      llNK_Run(h.h);
      OBL_Sleep(2);
    }
    return done();
  }
};

constexpr uint32_t kMiB = 1024 * 1024;

TEST_F(Held, BodyIsChargedFromItsHeaderAndGivenBackWithTheSession) {
  online();
  // 1 MiB announced, all but its last 16 bytes sent: held while it comes.
  ASSERT_EQ(cas.control("INJECT last held_body {\"length\": 1048576, \"hold\": 16}").rfind("OK", 0), 0u);
  const long long whole = static_cast<long long>(nk::packetBytes(NKPKT_PLATFORM_HEADER_LEN, kMiB));
  ASSERT_TRUE(step_until([&] { return ledger.held == whole; })) << ledger.held;
  EXPECT_EQ(llNK_Run(h.h), 0);
  NK_Delete(h.h);
  h.h = nullptr;
  EXPECT_EQ(ledger.held, 0);
}

TEST_F(Held, BodyRefusedByTheCallerEndsTheSessionBeforeItComes) {
  online();
  ledger.refuseAbove = 64 * 1024;
  // Only the header: charged at the header, the refusal ends the session at once (a charge
  // taken when the body is in would wait here for the session time-out instead).
  ASSERT_EQ(cas.control("INJECT last held_body {\"length\": 1048576, \"hold\": 1048576}").rfind("OK", 0), 0u);
  EXPECT_EQ(poll_until([&] { return llNK_Run(h.h) == 0 ? 1 : llNK_Run(h.h); }, 5000), -4);
  EXPECT_EQ(ledger.refused, 1);
  EXPECT_EQ(ledger.held, 0);
}

TEST_F(Held, EverythingHeldIsGivenBackAsItGoes) {
  online();
  // Requests and their pending entries while they wait for their answers.
  const std::string req =
      "<M Type=\"ComReq\"><C Type=\"C\" EPID=\"EP-1\"><Res Type=\"ST\" Idx=\"0\" OptID=\"C_PTZ_Stop\"/></C></M>";
  std::vector<uint32_t> ids(5);
  for (auto& id : ids) ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 3, &id), 0);
  EXPECT_GE(ledger.held, static_cast<long long>(5 * nk::kRecordBytes));
  for (uint32_t id : ids) {
    char* body = nullptr;
    int len = 0;
    ASSERT_EQ(poll_until([&] { return llNK_RecvResponse(h.h, id, &body, &len, nullptr); }), 0);
    NK_Free(h.h, body);
  }
  EXPECT_EQ(ledger.held, 0);

  // A notify waits: its record, header room, padded body and closing byte.
  const std::string note = "<M Type=\"Event\"><E ID=\"n1\"/></M>";
  ASSERT_EQ(cas.control("NOTIFY last 0 " + note).rfind("OK", 0), 0u);
  const uint32_t padded = llNKPacket_PaddedLen(static_cast<uint32_t>(note.size()) + 1);
  ASSERT_TRUE(step_until([&] { return ledger.held != 0; }));
  EXPECT_EQ(ledger.held, static_cast<long long>(nk::packetBytes(NKPKT_PLATFORM_HEADER_LEN, padded)));
  char* body = nullptr;
  int len = 0, crypt = 0;
  ASSERT_EQ(llNK_RecvNotify(h.h, &body, &len, &crypt), 0);
  EXPECT_EQ(ledger.held, 0);  // handed out: the caller's now
  NK_Free(h.h, body);

  // A report and an answer to a cancelled request go too.
  ASSERT_EQ(cas.control("REPORT last 0 <M Type=\"ComRpt\"/>").rfind("OK", 0), 0u);
  ASSERT_EQ(poll_until([&] { return llNK_RecvReport(h.h, &body, &len, &crypt); }), 0);
  NK_Free(h.h, body);
  uint32_t cancelled = 0;
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 3, &cancelled), 0);
  // The peer's answers to requests name their transaction (its answer to the registration
  // does not): all six answered, then the last one's answer is in and held beside its entry.
  ASSERT_TRUE(step_until([&] {
    std::size_t answered = 0;
    for (const auto& line : cas.recordLines("answer")) answered += line.find("\"trans\"") != std::string::npos;
    return answered == ids.size() + 1;
  }));
  ASSERT_TRUE(step_until([&] { return ledger.held > static_cast<long long>(nk::kRecordBytes); })) << ledger.held;
  llNK_CancelResponse(h.h, cancelled);
  EXPECT_EQ(ledger.held, 0);
  EXPECT_GT(ledger.peak, 0);
}

TEST_F(Held, SendRefusedByTheCallerQueuesNothingAndTheSessionGoesOn) {
  online();
  ledger.refuseAbove = 4096;
  const std::string big = "<M Type=\"ComReq\"><C Type=\"C\" OptID=\"C_Big\" Pad=\"" + std::string(8000, 'p') + "\"/></M>";
  uint32_t id = 0;
  EXPECT_EQ(llNK_SendRequest(h.h, 5, "", big.c_str(), static_cast<int>(big.size()) + 1, 3, &id), -4);
  EXPECT_EQ(ledger.held, 0);
  const std::string small = "<M Type=\"ComReq\"><C Type=\"C\" OptID=\"C_PTZ_Stop\"/></M>";
  ASSERT_EQ(llNK_SendRequest(h.h, 5, "", small.c_str(), static_cast<int>(small.size()) + 1, 3, &id), 0);
  char* body = nullptr;
  int len = 0;
  ASSERT_EQ(poll_until([&] { return llNK_RecvResponse(h.h, id, &body, &len, nullptr); }), 0);
  NK_Free(h.h, body);
  // The refused one never went out; the transaction ids stay consecutive.
  const auto sent = cas.recordLines("request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("C_PTZ_Stop"), std::string::npos);
  EXPECT_EQ(cas.recordText().find("violation"), std::string::npos) << cas.recordText();
  EXPECT_EQ(llNK_Run(h.h), 0);
}

// Requests of the platform wait for llNK_RecvRequest up to the caller's limit; beyond it
// they are read past on arrival, never allocated, and what follows them arrives whole.
struct RequestCase {
  int limit;
  int kept;
};

class HeldRequests : public Held, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HeldRequests, KeptUpToTheLimitAndTheRestReadPast) {
  const RequestCase c = GetParam();
  online(c.limit);
  ASSERT_EQ(cas.control("INJECT last request_flood {\"size\": 65536, \"count\": 3}").rfind("OK", 0), 0u);
  ASSERT_TRUE(step_until([&] { return !cas.recordLines("flooded").empty(); }));
  ASSERT_EQ(cas.control("NOTIFY last 0 <M Type=\"Event\"><E ID=\"after\"/></M>").rfind("OK", 0), 0u);
  char* body = nullptr;
  int len = 0, crypt = 0;
  ASSERT_EQ(poll_until([&] { return llNK_RecvNotify(h.h, &body, &len, &crypt); }), 0);
  EXPECT_NE(std::string(body).find("ID=\"after\""), std::string::npos);
  NK_Free(h.h, body);
  const long long perRequest = static_cast<long long>(nk::packetBytes(NKPKT_PLATFORM_HEADER_LEN, 65536));
  EXPECT_EQ(ledger.held, c.kept * perRequest);
  if (c.kept == 0) {
    EXPECT_LT(ledger.peak, perRequest);
  }
  int taken = 0;
  unsigned char type = 0;
  char src[48] = {};
  uint32_t trans = 0;
  while (llNK_RecvRequest(h.h, &type, src, &body, &len, &trans, &crypt) == 0) {
    ++taken;
    NK_Free(h.h, body);
  }
  EXPECT_EQ(taken, c.kept);
  EXPECT_EQ(ledger.held, 0);
  EXPECT_EQ(llNK_Run(h.h), 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, HeldRequests, ::testing::Values(RequestCase{-1, 3}, RequestCase{1, 1}, RequestCase{0, 0}),
                         [](const auto& info) {
                           return info.param.limit < 0 ? std::string("none") : "at_most_" + std::to_string(info.param.limit);
                         });

TEST(HeldHook, SetOnlyWhileTheInstanceHoldsNothing) {
  NkLib lib;
  Ledger ledger;
  EXPECT_EQ(llNK_SetHoldFun(nullptr, &Ledger::fun, &ledger), 2);
  nk::Instance in;
  EXPECT_EQ(nk::setHoldFun(&in, &Ledger::fun, &ledger), 0);
  ASSERT_TRUE(nk::hold(&in, 100));
  EXPECT_EQ(nk::setHoldFun(&in, nullptr, nullptr), 1);  // its 100 bytes would be given back to nobody
  nk::unhold(&in, 100);
  EXPECT_EQ(ledger.held, 0);
  EXPECT_EQ(nk::setHoldFun(&in, nullptr, nullptr), 0);
}

}  // namespace
