// Secrets never reach the log: masked message texts, and no password in any line.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cas_peer.h"
#include "nksession/engine.h"

namespace {

using namespace nktest;

TEST(Masking, SecretAttributesAndElements) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"<Param IP=\"1.2.3.4\" Token=\"0123456789abcdef\"/>", "<Param IP=\"1.2.3.4\" Token=\"***\"/>"},
      {"<P Token1='a' Token2=\"b\" token=\"c\"/>", "<P Token1='***' Token2=\"***\" token=\"***\"/>"},
      {"<U UserPassword=\"x\" Psw=\"y\" Key=\"z\" Keys=\"kept\"/>", "<U UserPassword=\"***\" Psw=\"***\" Key=\"***\" Keys=\"kept\"/>"},
      {"<R><Password>hunter2</Password><Name>n</Name></R>", "<R><Password>***</Password><Name>n</Name></R>"},
      {"<R><Token/><Token></Token></R>", "<R><Token/><Token></Token></R>"},
      {"plain text Token=\"x\"", "plain text Token=\"x\""},
      {"<A Token=\"unterminated", "<A Token=\"***"},
  };
  for (const Case& c : cases) EXPECT_EQ(nk::maskSecrets(c.in, std::strlen(c.in)), c.out) << c.in;
}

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

}  // namespace
