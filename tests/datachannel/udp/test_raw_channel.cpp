// Callback channels: every export forwards to the caller's function with the caller's
// value, the library's own checks come first, and close calls pClose exactly once.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "wbt/wbt.h"

namespace {

struct Calls {
  int close = 0, status = 0, run = 0, recv = 0, send = 0, empty = 0;
  void* close_user = nullptr;
  hWBT self = nullptr;          // the handle, for callbacks that call back in
  bool reenter = false;         // callbacks call the same handle
  bool close_reenters = false;  // pClose calls WBT_Close on its own handle
  std::vector<unsigned char> sent;
};

void on_close(void* u) {
  auto* c = static_cast<Calls*>(u);
  ++c->close;
  c->close_user = u;
  if (c->close_reenters) {
    EXPECT_EQ(WBT_Close(c->self), 0);
  }
}
int on_status(void* u) {
  ++static_cast<Calls*>(u)->status;
  return 0;
}
int on_run(void* u) {
  auto* c = static_cast<Calls*>(u);
  ++c->run;
  // A callback may call its own handle: the channel's lock is taken again on this thread.
  if (c->reenter) return WBT_GetConnectStatus(c->self) == 0 ? -8 : -1;
  return 0;
}
int on_recv(void* u, void* buf, int* len, int* type, int* key, uint16_t* no) {
  ++static_cast<Calls*>(u)->recv;
  std::memcpy(buf, "abc", 3);
  *len = 3;
  if (type) *type = 2;
  *key = 1;
  if (no) *no = 42;
  return 0;
}
int on_send(void* u, const void* frame, int len, int type, uint16_t no) {
  auto* c = static_cast<Calls*>(u);
  ++c->send;
  c->sent.assign(static_cast<const unsigned char*>(frame), static_cast<const unsigned char*>(frame) + len);
  return type * 1000 + no;
}
int on_empty(void* u) { return ++static_cast<Calls*>(u)->empty == 1 ? 0 : 1; }

class RawChannel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WBT_StartUp(), 0); }
  void TearDown() override { WBT_CleanUp(); }
  hWBT make(Calls& c) {
    c.self = WBT_CreateByRTRaw(&c, on_close, on_status, on_run, on_recv, on_send, on_empty);
    return c.self;
  }
};

TEST_F(RawChannel, ExportsForwardToTheCallbacks) {
  Calls c;
  hWBT h = make(c);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WBT_GetConnectStatus(h), 0);
  EXPECT_EQ(WBT_Run(h), 0);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.run, 1);
  const unsigned char frame[20] = {1, 2, 3};
  EXPECT_EQ(WBT_SendFrame(h, frame, 20, 4, 7), 4007);
  EXPECT_EQ(c.sent, std::vector<unsigned char>(frame, frame + 20));
  // One end-of-stream request per call, the callback's answer each time.
  EXPECT_EQ(WBT_SendEmptyPacket(h), 0);
  EXPECT_EQ(WBT_SendEmptyPacket(h), 1);
  EXPECT_EQ(c.empty, 2);
  char buf[8] = {};
  int len = sizeof buf, type = 0, key = 0;
  uint16_t no = 0;
  EXPECT_EQ(WBT_RecvFrame(h, buf, &len, &type, &key, &no), 0);
  EXPECT_EQ(std::string(buf, len), "abc");
  EXPECT_EQ(type, 2);
  EXPECT_EQ(no, 42);
  // The library's own checks come first and call nothing.
  {
    wbttest::LogCapture log;
    EXPECT_EQ(WBT_RecvFrame(h, nullptr, &len, &type, &key, &no), -2) << "no probe without a buffer";
    EXPECT_NE(log.take().find("RTRaw doRecvFrame invalid param: buf=0x00000000."), std::string::npos);
  }
  EXPECT_EQ(WBT_RecvProbe(h, &len, &type, &key, &no), -2);
  EXPECT_EQ(WBT_RecvFrame(h, buf, nullptr, &type, &key, &no), -2);
  EXPECT_EQ(WBT_SendFrame(h, nullptr, 20, 1, 0), -2);
  EXPECT_EQ(c.recv, 1);
  EXPECT_EQ(c.send, 1);
  EXPECT_EQ(WBT_GetChnInfo(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -12);
  WBT_SetRecvBufferSize(h, 1000);
  WBT_SetSendBufferSize(h, 1000);
  WBT_DropRecvFrame(h);
  // A callback that calls its own handle.
  c.reenter = true;
  EXPECT_EQ(WBT_Run(h), -8);
  EXPECT_EQ(c.close, 0);
  EXPECT_EQ(WBT_Close(h), 0);
  EXPECT_EQ(c.close, 1);
  EXPECT_EQ(c.close_user, &c);
}

TEST_F(RawChannel, CloseCallsCloseOnceEvenWhenItClosesAgain) {
  Calls c;
  c.close_reenters = true;
  hWBT h = make(c);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WBT_Close(h), 0);
  EXPECT_EQ(c.close, 1);
  // A channel left open over the clean-up still calls pClose once when it is closed.
  Calls d;
  hWBT h2 = make(d);
  WBT_CleanUp();
  ASSERT_EQ(WBT_StartUp(), 0);
  EXPECT_EQ(WBT_Run(h2), -13);
  EXPECT_EQ(d.run, 0);
  EXPECT_EQ(WBT_Close(h2), 0);
  EXPECT_EQ(d.close, 1);
}

TEST_F(RawChannel, EveryCallbackIsRequired) {
  struct Case {
    int missing;
    const char* line;
  };
  const Case cases[] = {
      {0, "WBT_CreateByRTRaw pClose is null."},     {1, "WBT_CreateByRTRaw pRun is null."},
      {2, "WBT_CreateByRTRaw pRun is null."},       {3, "WBT_CreateByRTRaw pRecvFrame is null."},
      {4, "WBT_CreateByRTRaw pSendFrame is null."}, {5, "WBT_CreateByRTRaw pSendEmptyPacket is null."}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Calls c;
    wbttest::LogCapture log;
    hWBT h = WBT_CreateByRTRaw(&c, k.missing == 0 ? nullptr : on_close, k.missing == 1 ? nullptr : on_status,
                               k.missing == 2 ? nullptr : on_run, k.missing == 3 ? nullptr : on_recv,
                               k.missing == 4 ? nullptr : on_send, k.missing == 5 ? nullptr : on_empty);
    const std::string out = log.take();
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
  }
  WBT_CleanUp();
  Calls c;
  wbttest::LogCapture log;
  EXPECT_EQ(make(c), nullptr);
  EXPECT_NE(log.take().find("WBT_CreateByRTRaw failed. WBT not start up."), std::string::npos);
  ASSERT_EQ(WBT_StartUp(), 0);
}

}  // namespace
