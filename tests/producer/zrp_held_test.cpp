// What the producer's signalling session holds for its caller is charged through the
// caller's hook before it is allocated, and given back as it goes: the platform's bodies
// from their header on, its requests while they wait for their answers, its notifications
// until they are taken, and what is queued to be sent.
#include <gtest/gtest.h>

#include <string>

#include "hold_ledger.h"
#include "nkpacket/held.h"
#include "zrp_fixture.h"

using namespace zrptest;

namespace {

using nktest::Ledger;

constexpr uint32_t kMiB = 1024 * 1024;

long long held_bytes(uint32_t body) {
  return static_cast<long long>(llNKPacket_HeldBytes(NKPKT_DEVICE_HEADER_LEN, body));
}

class ZrpHeld : public ::testing::Test {
 protected:
  // Registered with the hook set as a caller sets it: right after the create call.
  void registered() {
    ASSERT_TRUE(peer.start(scenario()));
    ASSERT_EQ(dev.create(peer.port), 0);
    ASSERT_EQ(ZRP_SetHoldFun(dev.h, &Ledger::fun, &ledger), 0);
    ASSERT_EQ(dev.runWhileOne(), 0);
    // The station report has gone out: nothing is held at rest.
    ASSERT_TRUE(step_until([&] { return ledger.held == 0; }));
  }

  template <class F>
  bool step_until(F done, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 2) {
      if (done()) return true;
      if (ZRP_Run(dev.h) < 0) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  ProducerPasswordEnv env;
  Peer peer;
  Producer dev;
  Ledger ledger;
};

TEST_F(ZrpHeld, BodyIsChargedFromItsHeaderAndGivenBackWithTheInstance) {
  registered();
  // The longest body a device takes, all but its last 16 bytes sent: held while it comes.
  ASSERT_EQ(peer.control(R"(INJECT last held_body {"length": 1048576, "hold": 16})").rfind("OK", 0), 0u);
  ASSERT_TRUE(step_until([&] { return ledger.held == held_bytes(kMiB); })) << ledger.held;
  EXPECT_EQ(ZRP_Run(dev.h), 0);
  ZRP_Delete(dev.h);
  dev.h = nullptr;
  EXPECT_EQ(ledger.held, 0);
}

TEST_F(ZrpHeld, BodyRefusedByTheCallerEndsTheSessionBeforeItComes) {
  registered();
  ledger.refuseAbove = 64 * 1024;
  // Only the header: the refusal at the header ends the session at once, as a failed
  // allocation does (a charge taken when the body is in would wait for the time-out).
  ASSERT_EQ(peer.control(R"(INJECT last held_body {"length": 1048576, "hold": 1048576})").rfind("OK", 0), 0u);
  EXPECT_EQ(dev.runFor(5000), -107);
  EXPECT_EQ(ledger.refused, 1);
  ZRP_Delete(dev.h);
  dev.h = nullptr;
  EXPECT_EQ(ledger.held, 0);
}

TEST_F(ZrpHeld, EverythingHeldIsGivenBackAsItGoes) {
  registered();
  // Eight requests of the platform in the socket; one step files them all and answers one
  // (one a step): the other seven are held until their turn.
  ASSERT_EQ(peer.control(R"(INJECT last request_flood {"size": 4096, "count": 8})").rfind("OK", 0), 0u);
  ASSERT_TRUE(peer.waitRecords("flooded", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ZRP_Run(dev.h), 0);
  EXPECT_EQ(ledger.held, 7 * held_bytes(4096));
  ASSERT_TRUE(step_until([&] { return ledger.held == 0; }));
  ASSERT_TRUE(peer.waitRecords("response", 8));

  // A notification waits: its record, header, padded body and closing byte; handed out, it
  // is the caller's.
  const std::string note = R"(<M Type="Event"><E ID="n1"/></M>)";
  ASSERT_EQ(peer.control("NOTIFY last 0 " + note), "OK 1");
  ASSERT_TRUE(step_until([&] { return ledger.held != 0; }));
  EXPECT_EQ(ledger.held, held_bytes(llNKPacket_PaddedLen(static_cast<uint32_t>(note.size()) + 1)));
  char* msg = nullptr;
  ASSERT_EQ(ZRP_RecvNotify(dev.h, &msg), 0);
  EXPECT_EQ(ledger.held, 0);
  ZRP_Free(dev.h, msg);

  // The application's request while it is queued, and its answer until it is taken.
  unsigned trans = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", "<M Type=\"ComReq\"><C Type=\"C\"/></M>", &trans), 0);
  EXPECT_GT(ledger.held, 0);
  ASSERT_EQ(dev.pollWhileOne([&] { return ZRP_RecvResponse(dev.h, trans, &msg); }), 0);
  ZRP_Free(dev.h, msg);
  EXPECT_EQ(ledger.held, 0);
  EXPECT_TRUE(peer.records("violation").empty()) << peer.recordText();
}

TEST_F(ZrpHeld, SendRefusedByTheCallerQueuesNothingAndTheSessionGoesOn) {
  registered();
  ledger.refuseAbove = 4096;
  const std::string big = "<M Type=\"ComReq\"><C Type=\"C\" Pad=\"" + std::string(8000, 'p') + "\"/></M>";
  unsigned trans = 0;
  EXPECT_EQ(ZRP_SendRequest(dev.h, 24, "", big.c_str(), &trans), -107);
  EXPECT_EQ(ZRP_SendNotify(dev.h, big.c_str(), 3), -107);
  EXPECT_EQ(ledger.held, 0);
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", "<M Type=\"ComReq\"><C Type=\"C\"/></M>", &trans), 0);
  EXPECT_EQ(trans, 0u) << "a refused request takes no id";
  char* msg = nullptr;
  ASSERT_EQ(dev.pollWhileOne([&] { return ZRP_RecvResponse(dev.h, trans, &msg); }), 0);
  ZRP_Free(dev.h, msg);
  EXPECT_EQ(peer.records("request").size(), 1u);
  EXPECT_EQ(dev.runFor(100), 0);
}

TEST_F(ZrpHeld, HookIsSetOnlyWhileNothingIsHeld) {
  EXPECT_EQ(ZRP_SetHoldFun(nullptr, &Ledger::fun, &ledger), -2);
  registered();
  ASSERT_EQ(peer.control(R"(INJECT last held_body {"length": 65536, "hold": 16})").rfind("OK", 0), 0u);
  ASSERT_TRUE(step_until([&] { return ledger.held != 0; }));
  // What is held would be given back to a hook that never charged it.
  EXPECT_EQ(ZRP_SetHoldFun(dev.h, nullptr, nullptr), 1);
  ZRP_Delete(dev.h);
  dev.h = nullptr;
  EXPECT_EQ(ledger.held, 0);
}

}  // namespace
