// libNK.so: only NK_*, llNK_*, NKA_* and WBTA_* leave it, and a session runs through it end
// to end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "cas_peer.h"

namespace {

using namespace nktest;

// Lists the library's defined dynamic symbols with nm and requires every name to carry one of the
// four prefixes. It then confirms through dlopen that public entry points resolve and internal
// helper names do not.
TEST(NkShared, ExportsOnlyItsPrefixes) {
  const std::string cmd = std::string("nm -D --defined-only ") + NK_SO_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 512> line{};
  int functions = 0;
  while (std::fgets(line.data(), line.size(), p)) {
    char addr[64], type[8], name[400];
    // Lines that do not split into address, type and name are skipped.
    if (std::sscanf(line.data(), "%63s %7s %399s", addr, type, name) != 3) continue;
    // Every exported name, data and the compiler's template instances included: an
    // unoptimised build must export no more than an optimised one.
    if (std::strcmp(type, "T") == 0) ++functions;
    const std::string n = name;
    EXPECT_TRUE(n.rfind("NK_", 0) == 0 || n.rfind("llNK_", 0) == 0 || n.rfind("NKA_", 0) == 0 ||
                n.rfind("WBTA_", 0) == 0)
        << n;
  }
  pclose(p);
  EXPECT_GE(functions, 75);
  // RTLD_LOCAL keeps these symbols out of the global scope, so dlsym on this handle finds only
  // what libNK.so exports.
  void* so = dlopen(NK_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr);
  for (const char* name :
       {"NK_Md5", "NK_Startup", "llNK_SendRequest", "llNK_RecvNotifyEx", "NK_Free", "NKA_GetConfig",
        "NKA_GetConfig_ParseParamWithAttr", "WBTA_GetTokenFromPlatform", "WBTA_GetTokenFromDevRecvNB"})
    EXPECT_NE(dlsym(so, name), nullptr) << name;
  // Internal helpers must stay hidden: dlsym has to return null for each of them.
  for (const char* name : {"Proxy_Create", "MyAES_Init", "llNKPacket_Build", "mymxmlNew", "MiniList_AddTail",
                           "ComposeRequest", "ParseResponse"})
    EXPECT_EQ(dlsym(so, name), nullptr) << name;
  dlclose(so);
}

// Stores "module version" in the std::string passed as ctx and returns 7. The test can then see
// that NK_ReportVersion hands the callback's result back.
int version_cb(void* ctx, const char* module, const char* version) {
  *static_cast<std::string*>(ctx) = std::string(module) + " " + version;
  return 7;
}

TEST(NkShared, BlockingLoginRequestAndNotify) {
  // Startup is called twice and Cleanup three times.
  EXPECT_EQ(NK_Startup(), 0);
  EXPECT_EQ(NK_Startup(), 0);  // counted
  std::string v;
  EXPECT_EQ(NK_ReportVersion(&v, version_cb), 7);
  EXPECT_EQ(v, "NK v2.2020.9.22");
  unsigned char hash[16];
  NK_Md5(hash, "abc");
  EXPECT_EQ(hash[0], 0x90);  // MD5("abc") = 900150983cd24fb0...
  EXPECT_EQ(hash[15], 0x72);
  {
    // The peer lives in this block, so it is destroyed before the Cleanup calls.
    CasPeer cas;
    ASSERT_TRUE(cas.start("basic"));
    NK_Md5(hash, "alice-pw");
    NK_HANDLE h = nullptr;
    // By name: the host-name cache answers "not yet" first, then the address.
    ASSERT_EQ(llNK_Create("localhost", static_cast<unsigned short>(cas.port), "alice", hash, "EP-2", "a", "c", nullptr,
                          0, "cas.example", &h),
              0);
    EXPECT_EQ(NK_GetDNSStatus(h), -1);
    ASSERT_EQ(wait_connect(h), 0);
    EXPECT_EQ(NK_GetDNSStatus(h), 0);
    // The peer recorded exactly one register. Its Host header must carry the name given last to
    // llNK_Create, not "localhost". The recorded text holds the line ending as escaped characters.
    const auto regs = cas.recordLines("register");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_NE(regs[0].find("Host: cas.example\\r\\n"), std::string::npos) << regs[0];
    const std::string req =
        "<M Type=\"ComReq\"><C Type=\"G\"><Res Type=\"IV\" Idx=\"0\" OptID=\"F_IV_Encoder\"/></C></M>";
    char* body = nullptr;
    int len = 0, crypt = -1;
    // The length counts the terminating NUL. The reply arrives in body, which NK_Free releases,
    // and crypt must come back as 1.
    ASSERT_EQ(NK_SendRequest(h, 201, "PU-0001", req.c_str(), static_cast<int>(req.size()) + 1, &body, &len, 1, &crypt),
              0);
    EXPECT_EQ(crypt, 1);
    NK_Free(h, body);
    // Each control command must answer with a line starting with "OK". The peer then pushes a
    // notify, which NK_RecvNotify delivers with crypt 0.
    ASSERT_EQ(cas.control("WAIT 1").rfind("OK", 0), 0u);
    ASSERT_EQ(cas.control("NOTIFY last 0 <M Type=\"Event\"/>").rfind("OK", 0), 0u);
    ASSERT_EQ(NK_RecvNotify(h, &body, &len, &crypt), 0);
    EXPECT_EQ(crypt, 0);
    NK_Free(h, body);
    NK_Free(nullptr, body);  // only logs
    NK_Delete(h);
  }
  NK_Cleanup();
  NK_Cleanup();
  NK_Cleanup();  // one too many: nothing happens
}

}  // namespace
