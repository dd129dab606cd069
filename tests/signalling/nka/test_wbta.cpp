// Media token requests against the simulated access server: the request texts, the
// answers that give a token and those that do not, the arguments, hostile ids, the log;
// and tokens from the platform that open TCP and UDP channels at the simulated relay.
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cas_peer.h"
#include "nk/WBTA.h"
#include "relay_process.h"
#include "wbt/wbt.h"

namespace {

using namespace nktest;

// Device id sent as dst_id in device requests and searched for in the server's records.
constexpr const char* kDev = "151000000000000001";

std::mutex g_logMutex;
std::string g_log;
// Log sink: appends each line plus a newline under the mutex; logged() returns a copy taken under
// the same lock.
void capture(int, const char* text) {
  std::lock_guard<std::mutex> hold(g_logMutex);
  g_log += text;
  g_log += '\n';
}
std::string logged() {
  std::lock_guard<std::mutex> hold(g_logMutex);
  return g_log;
}

// The text as json.dumps writes it into the server's record.
std::string json_text(const std::string& s) {
  // Escapes only quote, backslash, CR, LF and tab, the characters the expected request texts
  // contain; for example a"b becomes a\"b, so a whole request can be searched for inside a JSON
  // record line.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// Output buffers for the token calls: 256 bytes of address and 64 bytes per token; error starts at
// 99 so a value never written is noticed.
struct Out {
  char addr[256] = {};
  unsigned short port = 0;
  char token[64] = {};
  char token2[64] = {};
  int error = 99;
};

class Wbta : public ::testing::Test {
 protected:
  NkLib lib;
  CasPeer cas;
  Handle h;

  // The log is cleared under its lock before the sink is installed, so each test reads only its
  // own lines.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_logMutex);
      g_log.clear();
    }
    NK_SetLogFun(capture);
  }
  void TearDown() override { NK_SetLogFun(nullptr); }
  // Starts the simulated server with the named scenario and extra arguments, then logs in; tests
  // call this first because scenarios differ.
  void online(const std::string& scenario, const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(cas.start(scenario, args));
    ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
  }
  // Device form with Idx 0 and Stream 0; the default parameter asks for UDP transport.
  int from_dev(const char* opt, Out& o, const char* param = "<Param TransMode=\"UDP\"/>") {
    return WBTA_GetTokenFromDev(h.h, kDev, "IV", 0, 0, opt, param, o.addr, &o.port, o.token, &o.error);
  }
  // Platform form for a second device id with an empty parameter text; token2 receives the second
  // token of a pair.
  int from_platform(const char* opt, Out& o) {
    return WBTA_GetTokenFromPlatform(h.h, "151000000000000002", "IV", 0, 0, opt, "", o.addr, &o.port, o.token, o.token2,
                                     &o.error);
  }
};

TEST_F(Wbta, DeviceAnswerGivesAddressPortAndToken) {
  online("nka");
  Out o;
  ASSERT_EQ(from_dev("C_ST_DeviceToken", o), 0);
  EXPECT_STREQ(o.addr, "10.0.0.5");
  EXPECT_EQ(o.port, 9000);
  EXPECT_STREQ(o.token, "tk-5");
  EXPECT_EQ(o.error, 0);
  // The request is the fixed text, byte for byte, sent with its NUL to the device, XOR-ed.
  const auto reqs = cas.recordLines("request");
  ASSERT_EQ(reqs.size(), 1u);
  // Expected device request: CRLF line ends, tab indents, an empty DomainRoad, and Prio 3 matching
  // the last argument of the calls.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<M Type=\"ComReq\" DomainRoad=\"\">\r\n\t<C Type=\"C\" Prio=\"3\" "
      "EPID=\"EP-1\">\r\n\t\t<Res Type=\"IV\" Idx=\"0\" Stream=\"0\" OptID=\"C_ST_DeviceToken\">\r\n\t\t\t<Param "
      "TransMode=\"UDP\"/>\r\n\t\t</Res>\r\n\t</C>\r\n</M>\r\n";
  EXPECT_NE(reqs[0].find("\"text\": \"" + json_text(text) + "\""), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("\"dst_type\": 201, \"dst_id\": \"151000000000000001\""), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("\"crypt\": 3"), std::string::npos);
  // The body is the text plus its NUL, rounded up to 16 bytes: a 300-character text gives 301
  // bytes and (301+15)/16*16 = 304.
  EXPECT_NE(reqs[0].find("\"body_len\": " + std::to_string((text.size() + 1 + 15) / 16 * 16)), std::string::npos);
  // Without a stream the attribute is left out; the platform form names the device in OSets.
  WBTA_GetTokenFromPlatform(h.h, "PU\"2", "IA", 1, -1, "C_SCHEDULER_StartStream", "", o.addr, &o.port, o.token,
                            o.token2, &o.error);
  // Stream -1 drops the attribute; C holds a fixed ST 0 resource, and the passed type IA, index 1
  // and device id go into OSets, with the quote in the id escaped as &quot;.
  const std::string platform =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<M Type=\"ComReq\" DomainRoad=\"\">\r\n\t<C Type=\"C\" Prio=\"3\" "
      "EPID=\"EP-1\">\r\n\t\t<Res Type=\"ST\" Idx=\"0\" "
      "OptID=\"C_SCHEDULER_StartStream\">\r\n\t\t\t\r\n\t\t</Res>\r\n\t"
      "</C>\r\n\t<OSets>\r\n\t\t<Res OType=\"201\" OID=\"PU&quot;2\" Type=\"IA\" Idx=\"1\" "
      "/>\r\n\t</OSets>\r\n</M>\r\n";
  const auto all = cas.recordLines("request");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].find("\"text\": \"" + json_text(platform) + "\""), std::string::npos) << all[1];
  // The platform form goes to destination type 5 with an empty id rather than to the device.
  EXPECT_NE(all[1].find("\"dst_type\": 5, \"dst_id\": \"\""), std::string::npos) << all[1];
}

TEST_F(Wbta, AnswersThatGiveNoToken) {
  online("nka");
  struct Case {
    const char* what;
    bool platform;
    const char* opt;
    int error;
  };
  // Each case returns -3; error carries the answer's code when there is one (1011) and stays 0
  // when the answer gives none.
  const Case cases[] = {
      {"platform answer without SPError", true, "C_ST_NoSPError", 0},
      {"token pair answered with only Token", true, "C_SCHEDULER_RequestTokenPair", 0},
      {"Error 1011", false, "F_ST_Refused", 1011},
      {"answer that is not XML", false, "C_ST_Garbled", 0},
      {"acknowledgement without IP, Port and Token", false, "C_PTZ_StopTurn", 0},
      {"token of 64 characters: no room for its NUL", false, "C_ST_Token64", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Out o;
    EXPECT_EQ(c.platform ? from_platform(c.opt, o) : from_dev(c.opt, o), -3);
    EXPECT_EQ(o.error, c.error);
  }
  {
    Out longest;
    // A 63-character token plus its NUL exactly fills the 64-byte buffer, unlike the 64-character
    // case above.
    ASSERT_EQ(from_dev("C_ST_Token63", longest), 0) << "63 characters and the NUL fill the token";
    EXPECT_EQ(std::string(longest.token), std::string(62, 't') + "3");
  }
  // Receiving before the answer has come: 1, then the result.
  uint32_t trans = 0;
  Out o;
  ASSERT_EQ(WBTA_GetTokenFromDevSendNB(h.h, kDev, "IV", 0, -1, "C_ST_Slow", "", &trans, &o.error), 0);
  // 1 means the answer has not come yet; poll_until repeats the receive until it returns something
  // else.
  EXPECT_EQ(WBTA_GetTokenFromDevRecvNB(h.h, trans, o.addr, &o.port, o.token, &o.error), 1);
  EXPECT_EQ(poll_until([&] { return WBTA_GetTokenFromDevRecvNB(h.h, trans, o.addr, &o.port, o.token, &o.error); }), -3);
  // A transaction that is not pending: the receive's own code.
  EXPECT_EQ(WBTA_GetTokenFromDevRecvNB(h.h, 77777, o.addr, &o.port, o.token, &o.error), -2);
  EXPECT_EQ(o.error, -1) << "the receive's own code";
}

TEST_F(Wbta, ArgumentsAndLengths) {
  online("nka");
  uint32_t trans = 0;
  int error = 99;
  // 600 characters alone make the request longer than the limit.
  const std::string long_param = "<Param X=\"" + std::string(600, 'x') + "\"/>";
  // The device request around an empty parameter text; filled up to 511 characters.
  const std::size_t fixed =
      std::string(
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<M Type=\"ComReq\" DomainRoad=\"\">\r\n\t<C Type=\"C\" "
          "Prio=\"3\" EPID=\"EP-1\">\r\n\t\t<Res Type=\"IV\" Idx=\"0\" Stream=\"0\" OptID=\"C_X\">\r\n\t\t\t\r\n\t\t"
          "</Res>\r\n\t</C>\r\n</M>\r\n")
          .size();
  // The empty-parameter request plus this padding comes to 511 characters; with its NUL that is
  // 512 bytes, already a multiple of 16, hence body_len 512 below.
  const std::string at_limit(511 - fixed, 'x');
  // A null parameter, id or transaction pointer, a text over the limit, or a null handle each give
  // -4 before anything is sent.
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(h.h, kDev, "IV", 0, 0, "C_X", nullptr, &trans, &error), -4);
  EXPECT_EQ(WBTA_GetTokenFromPlatformSendNB(h.h, kDev, "IV", 0, 0, "C_X", nullptr, &trans, &error), -4);
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(h.h, nullptr, "IV", 0, 0, "C_X", "", &trans, &error), -4);
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(h.h, kDev, "IV", 0, 0, "C_X", "", nullptr, &error), -4);
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(h.h, kDev, "IV", 0, 0, "C_X", long_param.c_str(), &trans, &error), -4);
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(nullptr, kDev, "IV", 0, 0, "C_X", "", &trans, &error), -4);
  EXPECT_TRUE(cas.recordLines("request").empty()) << "nothing was sent";
  // A request of exactly 511 characters goes; one more is refused, never cut.
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(h.h, kDev, "IV", 0, 0, "C_X", at_limit.c_str(), &trans, nullptr), 0);
  const std::string over = at_limit + " ";
  EXPECT_EQ(WBTA_GetTokenFromDevSendNB(h.h, kDev, "IV", 0, 0, "C_X", over.c_str(), &trans, nullptr), -4);
  // Waiting until exactly one request is recorded shows the 512-character one was refused rather
  // than cut short and sent.
  ASSERT_EQ(poll_until([&] { return static_cast<int>(cas.recordLines("request").size()) == 1 ? 0 : 1; }), 0);
  EXPECT_NE(cas.recordLines("request")[0].find("\"body_len\": 512"), std::string::npos);
  Out o;
  // A null address or token buffer in the receive also gives -4.
  EXPECT_EQ(WBTA_GetTokenFromDevRecvNB(h.h, trans, nullptr, &o.port, o.token, &o.error), -4);
  EXPECT_EQ(WBTA_GetTokenFromPlatformRecvNB(h.h, trans, o.addr, &o.port, nullptr, o.token2, &o.error), -4);
  // A handle not online yet: the send's code 4.
  Handle fresh;
  unsigned char hash[16];
  NK_Md5(hash, "admin");
  // A handle created but never logged in: the platform send fails with -2 and passes the send's
  // own code 4 through error.
  ASSERT_EQ(llNK_Create("127.0.0.1", static_cast<unsigned short>(cas.port), "admin", hash, "EP-2", "a", "c", nullptr, 0,
                        nullptr, &fresh.h),
            0);
  EXPECT_EQ(WBTA_GetTokenFromPlatformSendNB(fresh.h, kDev, "IV", 0, 0, "C_X", "", &trans, &error), -2);
  EXPECT_EQ(error, 4);
}

TEST_F(Wbta, HostileIdsTravelEscapedAndNoTokenIsLogged) {
  online("nka");
  const char* hostile = "1\"2<3&4'5";
  uint32_t trans = 0;
  ASSERT_EQ(WBTA_GetTokenFromPlatformSendNB(h.h, hostile, "I\"V", 2, 0, "C_<&\"'", "<Param A=\"1\"/>", &trans, nullptr),
            0);
  ASSERT_EQ(WBTA_GetTokenFromDevSendNB(h.h, hostile, "<IV>", 2, 0, "C_&x", "", &trans, nullptr), 0);
  Out o;
  // The result is not checked; the wait only lets the answer to the device request arrive before
  // the blocking call that follows.
  poll_until([&] { return WBTA_GetTokenFromDevRecvNB(h.h, trans, o.addr, &o.port, o.token, &o.error); });
  ASSERT_EQ(from_dev("C_ST_DeviceToken", o), 0);
  ASSERT_EQ(poll_until([&] { return static_cast<int>(cas.recordLines("request").size()) == 3 ? 0 : 1; }), 0);
  const auto reqs = cas.recordLines("request");
  for (const auto& r : reqs) EXPECT_EQ(r.find("parse_error"), std::string::npos) << r;
  // The server's record holds the values unescaped, so the quote, <, & and ' travelled escaped and
  // were parsed back whole.
  EXPECT_NE(reqs[0].find("\"OID\": \"1\\\"2<3&4'5\", \"Type\": \"I\\\"V\""), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("\"OptID\": \"C_<&\\\"'\""), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find("\"Type\": \"<IV>\""), std::string::npos) << reqs[1];
  EXPECT_NE(reqs[1].find("\"dst_id\": \"1\\\"2<3&4'5\""), std::string::npos) << reqs[1];
  // Requests and answers reach the log at level "wbta", their tokens masked.
  const std::string log = logged();
  EXPECT_NE(log.find("[WBTA_GetTokenFromDevRecvNB]"), std::string::npos) << log;
  // Tokens are logged as ***; the device token tk-5 must not appear anywhere in the log.
  EXPECT_NE(log.find("Token=\"***\""), std::string::npos) << log;
  EXPECT_EQ(log.find("tk-5"), std::string::npos) << log;
}

// Tokens of the platform open channels at the relay: the relay reads the tokens the
// access server issues, and serves TCP and UDP on one port number.
TEST_F(Wbta, PlatformTokensOpenChannelsAtTheRelay) {
  const std::string dir = wbttest::make_temp_dir();
  // The relay and the access server share this token file: the server writes the tokens it issues
  // and the relay reads them.
  const std::string tokens = dir + "/tokens.jsonl";
  wbttest::RelayProcess relay({"--tokens", tokens, "--udp-port", "-1", "--no-stream"});
  online("basic", {"--tokens", tokens, "--set",
                   "platform.relay={\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(relay.port()) + "}"});
  ASSERT_EQ(WBT_StartUp(), 0);
  std::vector<std::string> issued;
  // Opens a channel by TCP or UDP with one token and closes it whenever one was made; only the
  // creation result is returned.
  auto open = [&](bool udp, const char* token) {
    hWBT ch = nullptr;
    const int r =
        udp ? WBT_CreateByUDPBlock("127.0.0.1", static_cast<uint16_t>(relay.port()), token, nullptr, nullptr, &ch)
            : WBT_CreateBlock("127.0.0.1", static_cast<uint16_t>(relay.port()), token, nullptr, nullptr, nullptr, &ch);
    if (ch) WBT_Close(ch);
    return r;
  };
  // Each pass asks for a fresh single token, 32 characters long, and opens one channel with it.
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    Out o;
    ASSERT_EQ(from_platform("C_SCHEDULER_StartStream", o), 0);
    EXPECT_STREQ(o.addr, "127.0.0.1");
    EXPECT_EQ(o.port, relay.port());
    EXPECT_EQ(std::strlen(o.token), 32u);
    EXPECT_EQ(o.token2[0], 0) << "one token only";
    EXPECT_EQ(open(udp, o.token), 0);
    issued.push_back(o.token);
  }
  Out pair;
  // A token pair opens two channels: the first token by UDP, the second by TCP.
  ASSERT_EQ(from_platform("C_SCHEDULER_RequestTokenPair", pair), 0);
  EXPECT_EQ(std::strlen(pair.token), 32u);
  EXPECT_EQ(std::strlen(pair.token2), 32u);
  EXPECT_EQ(open(true, pair.token), 0);
  EXPECT_EQ(open(false, pair.token2), 0);
  issued.push_back(pair.token);
  issued.push_back(pair.token2);
  // A well-formed token that the server never issued is refused by the relay with -103.
  EXPECT_EQ(open(false, "0123456789abcdef0123456789abcdef"), -103) << "a token nobody issued";
  WBT_CleanUp();
  const std::string log = logged();
  // No issued token may show in the library log or in any relay event.
  for (const auto& t : issued) {
    EXPECT_EQ(log.find(t), std::string::npos) << t;
    for (const auto& e : relay.events()) EXPECT_EQ(e.find(t), std::string::npos) << e;
  }
  EXPECT_EQ(relay.count("violation"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
