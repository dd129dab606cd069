// Secrets never reach the log: no password, token or user data in any line of a session.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cas_peer.h"
#include "nksession/engine.h"
#include "yst/ystlog.h"

namespace {

using namespace nktest;

std::mutex g_linesLock;
std::vector<std::string> g_lines;
void capture(int, const char* text) {
  std::lock_guard<std::mutex> g(g_linesLock);
  g_lines.emplace_back(text);
}

TEST(Masking, NothingSecretInTheLogOfASession) {
  NkLib lib;
  NK_SetLogFun(capture);
  CasPeer cas;
  ASSERT_TRUE(cas.start("basic"));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h, 0, "<Root Psw=\"ud-secret\"/>"), 0);
  const std::string req =
      "<M Type=\"ComReq\"><C Type=\"C\" EPID=\"EP-1\"><Res Type=\"ST\" Idx=\"0\" OptID=\"C_SCHEDULER_StartStream\">"
      "<Param Token=\"feedfacefeedfacefeedfacefeedface\" Password=\"pw-secret\"/></Res></C></M>";
  char* body = nullptr;
  int len = 0;
  ASSERT_EQ(NK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, &body, &len, 3, nullptr), 0);
  // The relay's answer carries a fresh token of 32 hex digits.
  const char* tok = std::strstr(body, "Token=\"");
  ASSERT_NE(tok, nullptr) << body;
  const std::string token(tok + 7, 32);
  NK_Free(h.h, body);
  NK_SetLogFun(nullptr);
  std::lock_guard<std::mutex> g(g_linesLock);
  bool sawRequest = false;
  for (const auto& l : g_lines) {
    EXPECT_EQ(l.find("feedface"), std::string::npos) << l;
    EXPECT_EQ(l.find("pw-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("ud-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find("POST /CAS"), std::string::npos) << l;
    if (l.find("llNK_doSendRequest ok") != std::string::npos) sawRequest = true;
  }
  EXPECT_TRUE(sawRequest);
}

// The message lines ("llnk_msg", off unless enabled) show whole message texts, masked: a
// line that goes nowhere (no callback, its level off) makes nothing and masks nothing.
TEST(MessageLines, LinesThatGoNowhereAreNeitherMadeNorMasked) {
  NkLib lib;
  CasPeer cas;
  ASSERT_TRUE(cas.start("basic"));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
  ASSERT_EQ(cas.control("WAIT 1").rfind("OK", 0), 0u);
  ASSERT_EQ(YSTLog_IsLevelOn("llnk_msg"), 0);
  const std::string req = "<M Type=\"ComReq\"><C Type=\"C\" EPID=\"EP-1\"><Res Type=\"ST\" Idx=\"0\" "
                          "OptID=\"C_PTZ_Stop\"><Param Password=\"pw-secret\"/></Res></C></M>";
  // A request and its answer, a notify taken, a cancelled request: five message lines.
  const auto exchange = [&] {
    char* body = nullptr;
    int len = 0, crypt = 0;
    EXPECT_EQ(NK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, &body, &len, 3, nullptr), 0);
    NK_Free(h.h, body);
    EXPECT_EQ(cas.control("NOTIFY last 0 <M Type=\"Event\"><E ID=\"n\"/></M>").rfind("OK", 0), 0u);
    EXPECT_EQ(NK_RecvNotify(h.h, &body, &len, &crypt), 0);
    NK_Free(h.h, body);
    uint32_t id = 0;
    EXPECT_EQ(llNK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, 3, &id), 0);
    llNK_CancelResponse(h.h, id);
  };
  const nk::MessageLogCost before = nk::messageLogCost();
  exchange();
  const nk::MessageLogCost nowhere = nk::messageLogCost();
  EXPECT_EQ(nowhere.lines, before.lines);
  EXPECT_EQ(nowhere.texts, before.texts);

  NK_SetLogFun(capture);
  exchange();
  NK_SetLogFun(nullptr);
  const nk::MessageLogCost shown = nk::messageLogCost();
  EXPECT_EQ(shown.lines - nowhere.lines, 5u);
  EXPECT_EQ(shown.texts - nowhere.texts, 4u);
}

}  // namespace
