// The producer's own code linked in, so that its tick can be pushed forward (time-outs
// without waiting), its log read, and its settings file read from a test folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "core/settings.h"
#include "obl/obl.h"
#include "ystlog_internal.h"
#include "yst/ystlog.h"
#include "zrp_fixture.h"

using namespace zrptest;

namespace {

// Added to the real steady-clock milliseconds, so a test moves the producer's tick forward just by
// setting it: 46000 makes every later tick read 46 s on without waiting. The sum wraps modulo
// 2^32.
std::atomic<uint32_t> g_offset{0};
uint32_t shifted_tick() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count()) + g_offset.load();
}

// Guards g_log, so the test can read it while capture may still be appending characters from the
// log.
std::mutex g_logMutex;
std::string g_log;
void capture(char c) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(c);
}

class ZrpClockTest : public ::testing::Test {
 protected:
  // g_offset is global, so it is reset before the hook goes in; otherwise a prior test's shift
  // would carry over.
  ZrpClockTest() {
    g_offset = 0;
    OBL_SetTickHook(shifted_tick);
  }
  // Removing the hook puts the real tick back for tests outside this fixture.
  ~ZrpClockTest() override { OBL_SetTickHook(nullptr); }

  // Returns -9999 or -9998 so that a failed start stands apart from the producer's own results; on
  // success, runWhileOne's result, which these tests expect to be 0.
  int registerWith(const std::string& sc) {
    if (!peer.start(sc)) return -9999;
    if (dev.create(peer.port) != 0) return -9998;
    return dev.runWhileOne();
  }

  // Members are built in this order (env, peer, dev) and torn down in reverse, so dev goes before
  // peer and env.
  ProducerPasswordEnv env;
  Peer peer;
  Producer dev;
};

const char* kQuery =
    R"(<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_QuerySubDomainRoad"><Param/></Res></C></M>)";

TEST_F(ZrpClockTest, SilentServerEndsTheSessionAfter45Seconds) {
  ASSERT_TRUE(peer.start(scenario(R"("after_post": "silent")")));
  ASSERT_EQ(dev.create(peer.port), 0);
  EXPECT_EQ(dev.runFor(300), 1) << "registering while the server says nothing";
  // 44000 and 46000 bracket the 45 s limit: one second short of it the session still registers
  // (1), one second past it ends (-110).
  g_offset = 44000;
  EXPECT_EQ(dev.runFor(100), 1);
  g_offset = 46000;
  EXPECT_EQ(ZRP_Run(dev.h), -110);
  // A second call still gives -110, so an ended session stays ended.
  EXPECT_EQ(ZRP_Run(dev.h), -110);
}

TEST_F(ZrpClockTest, SilenceInTheCommandPhase) {
  ASSERT_EQ(registerWith(scenario()), 0);
  ASSERT_EQ(peer.control("SILENCE last on"), "OK 1");
  // At 30 s the session still runs (0), and at 46 s it ends with -110.
  g_offset = 30000;  // keepalives go out and stay unanswered
  EXPECT_EQ(dev.runFor(200), 0);
  g_offset = 46000;
  EXPECT_EQ(dev.runFor(200), -110);
}

TEST_F(ZrpClockTest, ResponsesOlderThan30SecondsAreForgotten) {
  // Every answer is held back, so both transactions stay pending until they age out.
  ASSERT_EQ(registerWith(scenario("", R"("answers": [{"optid": "*", "mode": "silent"}])")), 0);
  unsigned first = 0, second = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kQuery, &first), 0);
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kQuery, &second), 0);
  char* msg = nullptr;
  EXPECT_EQ(dev.runFor(200), 0);
  EXPECT_EQ(ZRP_RecvResponse(dev.h, first, &msg), 1);
  g_offset = 31000;
  // A pending transaction gives 1. Once 31 s have passed it is reported as 2 exactly once, and
  // after that it is unknown.
  EXPECT_EQ(ZRP_RecvResponse(dev.h, first, &msg), 2);
  EXPECT_EQ(ZRP_RecvResponse(dev.h, first, &msg), -102) << "a forgotten transaction is unknown";
  // The other one expired in the run steps without being asked for: still reported once.
  EXPECT_EQ(dev.runFor(100), 0);
  EXPECT_EQ(ZRP_RecvResponse(dev.h, second, &msg), 2);
}

// An answer whose caller went away is not kept for ever: 30 s after it came it goes, and
// asking for it then says that it timed out.
TEST_F(ZrpClockTest, AnswersNobodyTakesGoAfter30Seconds) {
  ASSERT_EQ(registerWith(scenario()), 0);
  unsigned trans = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kQuery, &trans), 0);
  EXPECT_EQ(dev.runFor(100), 0);
  ASSERT_TRUE(peer.waitRecords("answer", 1));
  EXPECT_EQ(dev.runFor(200), 0);
  // The second request goes out here, so at 31000 its answer is about 2 s old while the first is
  // about 31 s old. Only the first crosses the 30 s limit.
  g_offset = 29000;
  EXPECT_EQ(dev.runFor(50), 0);
  char* msg = nullptr;
  unsigned kept = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kQuery, &kept), 0);
  EXPECT_EQ(dev.runFor(100), 0);
  ASSERT_TRUE(peer.waitRecords("answer", 2));
  EXPECT_EQ(dev.runFor(200), 0);
  g_offset = 31000;
  EXPECT_EQ(dev.runFor(50), 0);
  EXPECT_EQ(ZRP_RecvResponse(dev.h, trans, &msg), 2);
  EXPECT_EQ(ZRP_RecvResponse(dev.h, trans, &msg), -102);
  // The younger answer is still there.
  ASSERT_EQ(ZRP_RecvResponse(dev.h, kept, &msg), 0);
  // A result of 0 hands over a message that the caller releases with ZRP_Free.
  ZRP_Free(dev.h, msg);
}

TEST_F(ZrpClockTest, ZeroKeepaliveAndTimeoutFromTheServerKeepTheDefaults) {
  ASSERT_EQ(registerWith(scenario(R"("params": {"keepalive_s": 0, "timeout_s": 0, "length": 6})")), 0);
  const size_t before = peer.records("keepalive").size();
  // 16 s is just past the default 15 s keepalive. 40 s is within the default 45 s, so 0 there
  // shows that the zero values did not replace the defaults.
  g_offset = 16000;
  EXPECT_EQ(dev.runFor(300), 0);
  ASSERT_TRUE(peer.waitRecords("keepalive", before + 1)) << "a keepalive within the default 15 s";
  g_offset = 40000;  // the answered keepalives keep the session within its default 45 s
  EXPECT_EQ(dev.runFor(300), 0);
}

TEST_F(ZrpClockTest, LogsCarryNoSecrets) {
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Cleared under the lock before hooking, so only this test's output is searched.
    g_log.clear();
  }
  ystlog::set_char_hook(capture);
  for (const char* level : {"up_msg", "up_recv", "down_msg"}) YSTLog_EnableCustomLevel(level);
  ASSERT_EQ(registerWith(scenario()), 0);
  const char* login =
      R"(<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_Register"><Param EPID="EP" LoginID="alice" Password="s3cret"/></Res></C></M>)";
  unsigned trans = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", login, &trans), 0);
  std::string text;
  // The lambda copies and frees the message only when the result is 0, so it is freed once.
  ASSERT_EQ(dev.pollWhileOne([&] {
    char* msg = nullptr;
    const int r = ZRP_RecvResponse(dev.h, trans, &msg);
    if (r == 0) {
      text = msg;
      ZRP_Free(dev.h, msg);
    }
    return r;
  }),
            0);
  EXPECT_NE(text.find("s3cret"), std::string::npos) << "the application gets the text whole";
  const std::string reply = dev.controlWhileRunning(
      peer,
      R"(ASK last 3 5 <M Type="ComReq"><C Type="C"><Res Type="IV" Idx="0" OptID="C_X_Login"><Param UserPassword="topsecret" Token="tok123"/></Res></C></M>)");
  // rfind(…, 0) == 0 checks that the reply starts with "OK".
  EXPECT_EQ(reply.rfind("OK", 0), 0u) << reply;
  dev.runFor(100);
  // The hook is removed before searching, so nothing is appended mid-search.
  ystlog::set_char_hook(nullptr);
  std::lock_guard<std::mutex> lock(g_logMutex);
  EXPECT_NE(g_log.find("[up_recv]"), std::string::npos);
  EXPECT_NE(g_log.find("C_X_Login"), std::string::npos) << "the request was logged at down_msg";
  for (const char* secret : {"s3cret", "topsecret", "tok123", "devpw", kProducerPswHex.c_str()})
    EXPECT_EQ(g_log.find(secret), std::string::npos) << secret;
}

TEST(ZrpSettings, ProducerPasswordsFromTheFileAndTheEnvironment) {
  char d[] = "/tmp/zrpconfXXXXXX";
  const std::string dir = mkdtemp(d);
  const std::string path = dir + "/ZRP.conf";
  // 126 zeros plus "7f" make 128 hex digits, which decode to 64 bytes: out[0] is 0 and out[63] is
  // 0x7f.
  const std::string hex5 = std::string(126, '0') + "7f";
  std::ofstream(path) << "# producer passwords\n\nproducer_password.5 = " << hex5
                      << "\nproducer_password.6=xyz\nother=1\n";
  uint8_t out[64];
  // Mode 0600 is set before reading, because the group-readable 0640 is refused further down.
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(zrp::settings::producerPassword(5, path, out));
  EXPECT_EQ(out[63], 0x7f);
  EXPECT_EQ(out[0], 0);
  EXPECT_FALSE(zrp::settings::producerPassword(6, path, out)) << "not 128 hex digits";
  EXPECT_FALSE(zrp::settings::producerPassword(7, path, out));
  // After the failed lookups the buffer is left all zero.
  for (uint8_t b : out) EXPECT_EQ(b, 0);
  chmod(path.c_str(), 0640);
  EXPECT_FALSE(zrp::settings::producerPassword(5, path, out)) << "a file others may read is refused";
  EXPECT_TRUE(zrp::settings::read_file(path).refused());
  // The environment value is accepted even though the file is refused: 128 'F's give out[0] =
  // 0xFF.
  setenv("ZRP_PRODUCER_PASSWORD_5", std::string(128, 'F').c_str(), 1);
  ASSERT_TRUE(zrp::settings::producerPassword(5, path, out));
  EXPECT_EQ(out[0], 0xFF);
  unsetenv("ZRP_PRODUCER_PASSWORD_5");
  // The export: types without a password and unset types give 64 zero bytes.
  unsigned char p[64];
  // Filled with 1s first, so that the zeroing by ZRP_InitProducerPsw can be seen.
  std::memset(p, 1, sizeof p);
  EXPECT_EQ(ZRP_InitProducerPsw(2, p), 2);
  for (unsigned char b : p) EXPECT_EQ(b, 0);
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
