// Registration against the simulated access server: header forms, redirect, refusals,
// session parameters, proxies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cas_peer.h"
#include "testsupport/sockets.h"

namespace {

using namespace nktest;

// Format template for a G-type request on the encoder resource at Idx 0; its only conversion is
// the %d for Prio, which get_request fills.
const char kGet[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><M Type=\"ComReq\"><C Type=\"G\" Prio=\"%d\" EPID=\"EP-1\">"
    "<Res Type=\"IV\" Idx=\"0\" OptID=\"F_IV_Encoder\"></Res></C></M>";

// Builds the request text for a given priority. The 512-byte buffer is far longer than the
// template plus any int, so snprintf always writes it whole.
std::string get_request(int prio) {
  char b[512];
  std::snprintf(b, sizeof b, kGet, prio);
  return b;
}

// One registration form. The scenario name goes to cas.start. platform and priority are the values
// the getters must report once online. redirect means the server answers the first registration
// with a redirect, so two register lines and one redirect line are expected.
struct LoginCase {
  const char* scenario;
  int platform;
  int priority;
  bool redirect;
};

class Login : public ::testing::TestWithParam<LoginCase> {
 protected:
  NkLib lib;
  CasPeer cas;
};

// Logs in, checks the session parameters the server handed out, then carries one request under
// each cipher 0 to 3 and checks what the server recorded of them.
TEST_P(Login, RegistersAndCarriesRequestsUnderEveryCipher) {
  const LoginCase& c = GetParam();
  ASSERT_TRUE(cas.start(c.scenario));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
  // Starting at -1 means a getter that writes nothing fails against both 0 and 1.
  int v = -1;
  EXPECT_EQ(llNK_GetIsPlatform(h.h, &v), 0);
  EXPECT_EQ(v, c.platform);
  EXPECT_EQ(llNK_GetPriority(h.h, &v), 0);
  EXPECT_EQ(v, c.priority);
  EXPECT_EQ(llNK_GetUserIndex(h.h, &v), 0);
  // Every scenario here hands out user index 7.
  EXPECT_EQ(v, 7);
  const char* cuid = nullptr;
  EXPECT_EQ(llNK_GetCUID(h.h, &cuid), 0);
  EXPECT_EQ(std::string(cuid).rfind("CU-", 0), 0u);
  char addr[247];
  unsigned short port = 0;
  EXPECT_EQ(llNK_GetCASAddr(h.h, addr, &port), 0);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(port, cas.port);

  // The request asks for the same priority the session was given.
  const std::string req = get_request(c.priority);
  // Requests go out in cipher order, so the request sent with cipher n is expected to carry
  // transaction id n, as checked below.
  for (int crypt = 0; crypt <= 3; ++crypt) {
    char* body = nullptr;
    int len = 0, rspCrypt = -1;
    ASSERT_EQ(NK_SendRequest(h.h, 201, "PU-0001", req.c_str(), static_cast<int>(req.size()) + 1, &body, &len, crypt,
                             &rspCrypt),
              0)
        << crypt;
    EXPECT_EQ(rspCrypt, crypt);
    // Response bodies come back in whole 16-byte blocks under every cipher, cipher 0 included.
    EXPECT_EQ(len % 16, 0);
    EXPECT_NE(std::strstr(body, "Type=\"ComRsp\""), nullptr) << body;
    EXPECT_NE(std::strstr(body, "SPError=\"0\""), nullptr) << body;
    NK_Free(h.h, body);
  }
  const auto regs = cas.recordLines("register");
  ASSERT_EQ(regs.size(), c.redirect ? 2u : 1u);
  // An empty problems list means the server found nothing wrong in that registration.
  for (const auto& r : regs) EXPECT_NE(r.find("\"problems\": []"), std::string::npos) << r;
  EXPECT_EQ(cas.recordLines("redirect").size(), c.redirect ? 1u : 0u);
  const auto reqs = cas.recordLines("request");
  ASSERT_EQ(reqs.size(), 4u);
  // Transaction ids 0, 1, 2, 3 in order, each with its cipher.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(reqs[i].find("\"trans\": " + std::to_string(i) + ","), std::string::npos) << reqs[i];
    EXPECT_NE(reqs[i].find("\"crypt\": " + std::to_string(i) + ","), std::string::npos) << reqs[i];
  }
  // Only platform sessions are checked for the destination id and type; header24 reports platform
  // 0 and skips this.
  if (c.platform) {
    EXPECT_NE(reqs[0].find("\"dst_id\": \"PU-0001\""), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\"dst_type\": 201"), std::string::npos) << reqs[0];
  }
  EXPECT_EQ(cas.recordLines("violation").size(), 0u) << cas.recordText();
}

// The scenario name doubles as the test name.
INSTANTIATE_TEST_SUITE_P(Forms, Login,
                         ::testing::Values(LoginCase{"basic", 1, 3, false}, LoginCase{"header24", 0, 1, false},
                                           LoginCase{"redirect", 1, 1, true}),
                         [](const auto& info) { return std::string(info.param.scenario); });

// One refused registration. args are extra server options, mostly single --set overrides. code is
// what login must return.
struct RefusalCase {
  const char* name;
  const char* scenario;
  std::vector<std::string> args;
  const char* password;
  int code;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {
 protected:
  NkLib lib;
  CasPeer cas;
};

TEST_P(Refusal, EndsTheRegistrationWithItsCode) {
  const RefusalCase& c = GetParam();
  ASSERT_TRUE(cas.start(c.scenario, c.args));
  Handle h;
  EXPECT_EQ(login(cas.port, "admin", c.password, &h.h), c.code) << c.name;
  // The error stays: a later step reports the same number, also once the session's
  // time-out has passed (the time-out does not replace why the session failed).
  EXPECT_EQ(llNK_GetConnectStatus(h.h), c.code);
  // Pushes the clock 30001 ms, just past the 30 s session time-out.
  g_tickOffset += 30001;
  EXPECT_EQ(llNK_GetConnectStatus(h.h), c.code);
  uint32_t id = 99;
  // A send on the failed session returns 4 and leaves the caller's id unchanged.
  EXPECT_EQ(llNK_SendRequest(h.h, 5, "", "x", 2, 0, &id), 4);
  EXPECT_EQ(id, 99u);
}

// The redirect cases differ only in the override of register.redirect. Each fault in the redirect
// reply maps to its own expected code.
const RefusalCase kRefusals[] = {
    {"wrong_password", "basic", {}, "nope", -302},
    {"redirect_error_5", "redirect_error", {}, "admin", -505},
    {"redirect_error_200",
     "basic",
     {"--set", "register.redirect={\"addr\":\"127.0.0.1:1\",\"error\":\"200\"}"},
     "admin",
     -499},
    {"redirect_no_length",
     "basic",
     {"--set", "register.redirect={\"addr\":\"127.0.0.1:1\",\"content_length\":\"omit\"}"},
     "admin",
     -108},
    {"redirect_too_long",
     "basic",
     {"--set", "register.redirect={\"addr\":\"127.0.0.1:1\",\"content_length\":4096}"},
     "admin",
     -109},
    {"redirect_port_0", "basic", {"--set", "register.redirect={\"addr\":\"127.0.0.1:0\"}"}, "admin", -111},
    {"redirect_no_server", "basic", {"--set", "register.redirect={\"addr\":null}"}, "admin", -111},
    {"redirect_not_xml", "basic", {"--set", "register.redirect={\"raw_content\":\"not xml\"}"}, "admin", -111},
    {"challenge_kind", "basic", {"--set", "register.challenge_kind=3"}, "admin", -113},
    {"challenge_status_5", "basic", {"--set", "register.challenge_status=5"}, "admin", -305},
    {"challenge_status_100", "basic", {"--set", "register.challenge_status=100"}, "admin", -299},
    {"result_100", "basic", {"--set", "register.result=100"}, "admin", -400},
    {"result_101", "basic", {"--set", "register.result=101"}, "admin", -299},
    {"extension_overflow", "basic", {"--set", "register.extension_len=5000"}, "admin", -104},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the chosen port, so the connection is refused.
TEST(LoginFailure, RefusedConnectionKeepsItsCodeAfterTheTimeOut) {
  NkLib lib;
  // A port nobody listens on: the connect is refused (-9).
  const int port = testsupport::free_tcp_port();
  ASSERT_GT(port, 0);
  Handle h;
  ASSERT_EQ(login(port, "admin", "admin", &h.h), -9);
  // Just before and well past the session time-out of 30 s: still -9, never -3.
  for (uint32_t step : {29990u, 20u, 60000u}) {
    g_tickOffset += step;
    EXPECT_EQ(llNK_GetConnectStatus(h.h), -9) << g_tickOffset.load();
  }
}

// The short_extension server omits user index and CUID, so both getters return -1, while priority
// is still reported.
TEST(LoginParams, ShortExtensionHasNoUserIndexOrCuid) {
  NkLib lib;
  CasPeer cas;
  ASSERT_TRUE(cas.start("short_extension"));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
  int v = 0;
  EXPECT_EQ(llNK_GetUserIndex(h.h, &v), -1);
  const char* cuid = nullptr;
  EXPECT_EQ(llNK_GetCUID(h.h, &cuid), -1);
  EXPECT_EQ(llNK_GetPriority(h.h, &v), 0);
}

// Covers the calls before a session is online and the argument checks of create.
TEST(LoginParams, BeforeOnlineAndBadArguments) {
  NkLib lib;
  unsigned char hash[16] = {};
  NK_HANDLE h = nullptr;
  // Nothing listens on port 1: connecting fails with "refused".
  ASSERT_EQ(llNK_Create("127.0.0.1", 1, "admin", hash, "EP-1", "a", "c", nullptr, 0, "", &h), 0);
  int v = 0;
  // Before online, the priority getter returns 4, the same code a send returns.
  EXPECT_EQ(llNK_GetPriority(h, &v), 4);
  uint32_t id = 0;
  EXPECT_EQ(llNK_SendRequest(h, 5, "", "x", 2, 0, &id), 4);
  EXPECT_EQ(wait_connect(h), -9);
  NK_Delete(h);
  // NK_Create with no password hash returns -4 and leaves the handle null.
  EXPECT_EQ(NK_Create("127.0.0.1", 1, "admin", nullptr, "EP-1", "a", "c", nullptr, 0, nullptr, &h), -4);
  EXPECT_EQ(h, nullptr);
  // With a valid hash, NK_Create itself waits for the connection and returns its -9, again leaving
  // the handle null.
  EXPECT_EQ(NK_Create("127.0.0.1", 1, "admin", hash, "EP-1", "a", "c", nullptr, 0, nullptr, &h), -9);
  EXPECT_EQ(h, nullptr);
  const std::string longEpid(16, 'e');
  // A 16-character endpoint id is refused with 2, as is a last argument holding a line break.
  EXPECT_EQ(llNK_Create("127.0.0.1", 1, "admin", hash, longEpid.c_str(), "a", "c", nullptr, 0, nullptr, &h), 2);
  EXPECT_EQ(llNK_Create("127.0.0.1", 1, "admin", hash, "EP", "a", "c", nullptr, 0, "host\r\nX: y", &h), 2);
  // A null handle gives 2 from llNK_GetConnectStatus and -1 from NK_GetDNSStatus.
  EXPECT_EQ(llNK_GetConnectStatus(nullptr), 2);
  EXPECT_EQ(NK_GetDNSStatus(nullptr), -1);
}

// Attributes of the user-data root appear in the recorded registration with their entities decoded
// (2&amp;x is recorded as 2&x), and Area appears as the user data gives it.
TEST(LoginParams, UserDataAttributesJoinTheRegistration) {
  NkLib lib;
  CasPeer cas;
  ASSERT_TRUE(cas.start("basic"));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h, 0, "<Root Ver=\"2&amp;x\" Area=\"over\"/>"), 0);
  const auto regs = cas.recordLines("register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_NE(regs[0].find("\"Ver\": \"2&x\""), std::string::npos) << regs[0];
  EXPECT_NE(regs[0].find("\"Area\": \"over\""), std::string::npos) << regs[0];
}

TEST(LoginParams, FixedAddressKeepsTheHostOnRedirect) {
  NkLib lib;
  CasPeer cas;
  // Redirect to a name nobody resolves, at our own port: the fixed flag keeps 127.0.0.1.
  ASSERT_TRUE(cas.start("basic", {"--set", "register.redirect={\"addr\":\"nowhere.invalid:{port}\",\"times\":1}"}));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h, 1), 0);
  char addr[247] = {};
  // The fixed-address check returns 1 and writes the host it keeps into addr.
  EXPECT_EQ(llNK_IsFixCASAddr(h.h, addr), 1);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(cas.recordLines("register").size(), 2u);
}

// mode selects the behaviour of the fake proxy script; type is the proxy kind passed to
// llNK_CreateByProxy.
struct ProxyLoginCase {
  const char* mode;
  const char* type;
};

class ProxyLogin : public ::testing::TestWithParam<ProxyLoginCase> {};

TEST_P(ProxyLogin, RegistersThroughTheProxy) {
  NkLib lib;
  CasPeer cas;
  ASSERT_TRUE(cas.start("basic"));
  ChildProcess fake;
  const std::string mode = GetParam().mode;
  // The portmap and edgegw fakes forward to a fixed target, given by --target, and are dialled as
  // the destination itself.
  const bool portless = mode == "portmap" || mode == "edgegw";
  std::vector<std::string> argv = {
      python(), source_dir() + "/tests/peers/proxy_fake.py", "--port", "0", "--mode", mode, "--user", "alice"};
  if (portless) {
    argv.push_back("--target");
    argv.push_back("127.0.0.1:" + std::to_string(cas.port));
  }
  ASSERT_TRUE(fake.start(argv, {"PROXY_FAKE_PASSWORD=s3cret"}, true));
  // The fake is started on port 0 and reports the port it actually bound, tagged PORT.
  const int fakePort = fake.readTagged("PORT");
  ASSERT_GT(fakePort, 0);
  unsigned char hash[16];
  NK_Md5(hash, "admin");
  Handle h;
  // A port map is reached at the destination's own port, so the destination names the fake.
  const int casPort = portless ? fakePort : cas.port;
  ASSERT_EQ(llNK_CreateByProxy("127.0.0.1", static_cast<unsigned short>(casPort), "admin", hash, "EP-1", "a", "c",
                               nullptr, 0, nullptr, GetParam().type, "127.0.0.1", static_cast<unsigned short>(fakePort),
                               "alice", "s3cret", &h.h),
            0);
  ASSERT_EQ(wait_connect(h.h), 0);
  char* body = nullptr;
  int len = 0;
  const std::string req = "<M Type=\"ComReq\"><C Type=\"C\"><Res Type=\"ST\" Idx=\"0\" OptID=\"C_X\"/></C></M>";
  // One request under cipher 2 shows that traffic passes through the proxy after registration.
  EXPECT_EQ(NK_SendRequest(h.h, 5, "", req.c_str(), static_cast<int>(req.size()) + 1, &body, &len, 2, nullptr), 0);
  NK_Free(h.h, body);
  const auto regs = cas.recordLines("register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_NE(regs[0].find("\"IP\": \"0.0.0.0\""), std::string::npos) << regs[0];
  EXPECT_NE(regs[0].find("\"Port\": \"0\""), std::string::npos) << regs[0];
}

INSTANTIATE_TEST_SUITE_P(Types, ProxyLogin,
                         ::testing::Values(ProxyLoginCase{"http", "HTTP"}, ProxyLoginCase{"socks4", "SOCKET4"},
                                           ProxyLoginCase{"socks5", "SOCKET5"}, ProxyLoginCase{"portmap", "PORTMAP"},
                                           ProxyLoginCase{"edgegw", "EDGEGW"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
