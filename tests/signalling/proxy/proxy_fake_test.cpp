// Proxy client against the scripted fake: every type, good and faulty replies, time-out.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "proxy_util.h"

namespace {

using nktest::ChildProcess;

// One row of the handshake table: which fake behaviour to run, which proxy type our client speaks,
// what credentials it sends, and whether the handshake must succeed.
struct FakeCase {
  const char* name;
  const char* mode;
  const char* type;
  const char* user;      // given to our client
  const char* password;  // given to our client
  bool fakeWantsUser;    // the fake checks user "alice" / password "s3cret"
  bool byName;           // destination given as a host name (the fake relays by --target)
  int expect;            // 0 granted, -1 refused
};

// Members are built in declaration order: the library starts before the echo server and the fake,
// and is cleaned up after them.
class ProxyFake : public ::testing::TestWithParam<FakeCase> {
 protected:
  nktest::YstScope yst;
  nktest::EchoServer echo;
  ChildProcess fake;
  std::string record;

  // Starts the Python fake on a port of its own choosing, relaying granted tunnels to targetPort.
  // Returns the port from its PORT line, or -1 if the process did not start.
  int startFake(const std::string& mode, bool wantsUser, int targetPort) {
    char dir[] = "/tmp/nkproxyXXXXXX";
    record = std::string(mkdtemp(dir)) + "/rec.jsonl";
    std::vector<std::string> argv = {nktest::python(), nktest::source_dir() + "/tests/peers/proxy_fake.py",
                                     "--port",         "0",
                                     "--mode",         mode,
                                     "--record",       record,
                                     "--target",       "127.0.0.1:" + std::to_string(targetPort)};
    if (wantsUser) {
      argv.push_back("--user");
      argv.push_back("alice");
    }
    // The password reaches the fake through the environment, not argv. The test later checks that
    // it never shows up in the record.
    if (!fake.start(argv, {"PROXY_FAKE_PASSWORD=s3cret"}, true)) return -1;
    return fake.readTagged("PORT");
  }

  std::string recordText() {
    std::ifstream in(record);
    // Reads the whole record: one JSON line per event the fake logged.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void TearDown() override {
    fake.stop();
    if (!record.empty()) {
      std::remove(record.c_str());
      // The directory is the record path up to its last slash. The file is removed first so that
      // the directory is empty.
      std::remove(record.substr(0, record.rfind('/')).c_str());
    }
  }
};

TEST_P(ProxyFake, HandShake) {
  const FakeCase& c = GetParam();
  int fakePort = startFake(c.mode, c.fakeWantsUser, echo.port());
  ASSERT_GT(fakePort, 0);
  // The port map and edge gateway types need no separate proxy port.
  const bool portless = std::string(c.type) == "PORTMAP" || std::string(c.type) == "EDGEGW";
  // A port map listens on the destination's own port: the destination names the fake's.
  const int destPort = portless ? fakePort : echo.port();
  const std::string dest = std::string(c.byName ? "cas.example" : "127.0.0.1") + ":" + std::to_string(destPort);
  // For those two types the proxy address is given with port 1, while the destination carries the
  // fake's port.
  const std::string proxy = "127.0.0.1:" + std::to_string(portless ? 1 : fakePort);
  Proxy* p = nullptr;
  ASSERT_TRUE(Proxy_Create(&p, c.type, dest.c_str(), proxy.c_str(), c.user, c.password));
  // 0 means a granted tunnel and -1 a refusal; 1 means the real-time limit passed.
  int r = nktest::probe_until_done(p);
  EXPECT_EQ(r, c.expect) << c.name;
  if (r == 0) {
    int s = Proxy_GetSocket(p);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(nktest::echoes(s)) << c.name;
    Proxy_Free(p);  // the tunnel was handed over: still open
    EXPECT_TRUE(nktest::echoes(s, "again\n"));
    OBL_CloseSocket(s);
  } else {
    EXPECT_EQ(Proxy_GetSocket(p), -1);
    Proxy_Free(p);
  }
  const std::string rec = recordText();
  // The record must not contain the password in clear, in any case.
  EXPECT_EQ(rec.find("s3cret"), std::string::npos);
  // A host name under SOCKS4 must go out in the 4a form, which the fake records as socks4a.
  if (c.byName && std::string(c.type) == "SOCKET4") {
    EXPECT_NE(rec.find("\"socks4a\": true"), std::string::npos) << rec;
  }
  // A host name under SOCKS5 uses address type 3.
  if (c.byName && std::string(c.type) == "SOCKET5") {
    EXPECT_NE(rec.find("\"atyp\": 3"), std::string::npos) << rec;
  }
  // The greeting offers method 2 beside 0 only when a user name is set.
  if (std::string(c.mode) == "socks5" && c.user[0]) {
    EXPECT_NE(rec.find("\"methods\": [0, 2]"), std::string::npos) << rec;
  }
  if (std::string(c.mode) == "socks5" && !c.user[0]) {
    EXPECT_NE(rec.find("\"methods\": [0]"), std::string::npos) << rec;
  }
}

// The name field becomes the test name, so each name must be unique.
const FakeCase kCases[] = {
    {"http_auth", "http", "HTTP", "alice", "s3cret", true, false, 0},
    {"http_by_name", "http", "HTTP", "alice", "s3cret", true, true, 0},
    {"http_wrong_password", "http", "HTTP", "alice", "wrong", true, false, -1},
    {"http_407", "http_status", "HTTP", "", "", false, false, -1},
    {"http_cut_short", "http_short", "HTTP", "", "", false, false, -1},
    {"socks4", "socks4", "SOCKET4", "alice", "", true, false, 0},
    {"socks4a", "socks4", "SOCKET4", "", "", false, true, 0},
    {"socks4_0x90_is_no_grant", "socks4_90", "SOCKET4", "", "", false, false, -1},
    {"socks4_deny", "socks4_deny", "SOCKET4", "", "", false, false, -1},
    {"socks5_no_user", "socks5", "SOCKET5", "", "", false, false, 0},
    {"socks5_user", "socks5", "SOCKET5", "alice", "s3cret", true, false, 0},
    {"socks5_name", "socks5", "SOCKET5", "", "", false, true, 0},
    {"socks5_domain_reply", "socks5_domain_reply", "SOCKET5", "", "", false, false, 0},
    {"socks5_split_reply", "socks5_split_reply", "SOCKET5", "", "", false, false, 0},
    {"socks5_method_refused", "socks5_method_refused", "SOCKET5", "", "", false, false, -1},
    {"socks5_auth_refused", "socks5_auth_refused", "SOCKET5", "alice", "s3cret", false, false, -1},
    {"socks5_wrong_password", "socks5", "SOCKET5", "alice", "nope", true, false, -1},
    {"socks5_connect_refused", "socks5_connect_refused", "SOCKET5", "", "", false, false, -1},
    {"portmap", "portmap", "PORTMAP", "", "", false, false, 0},
    {"edgegw", "edgegw", "EDGEGW", "", "", false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, ProxyFake, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy that accepts and never answers ends after 60 s without progress (fake clock).
std::atomic<uint32_t> g_fakeNow{1000};
// Tick hook that reads a clock the test moves by hand; it starts at 1000.
uint32_t fake_tick() { return g_fakeNow.load(); }

TEST_F(ProxyFake, SilentProxyTimesOutAfterSixtySeconds) {
  int fakePort = startFake("silent", false, echo.port());
  ASSERT_GT(fakePort, 0);
  // Installed before Proxy_Create, so the proxy's start time is read from the fake clock.
  OBL_SetTickHook(fake_tick);
  Proxy* p = nullptr;
  const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
  const std::string proxy = "127.0.0.1:" + std::to_string(fakePort);
  ASSERT_TRUE(Proxy_Create(&p, "SOCKET5", dest.c_str(), proxy.c_str(), "", ""));
  int r = 1;
  // Real-time wait of about one second for the greeting to go out; the fake clock stays put
  // meanwhile.
  for (int i = 0; i < 500 && r == 1 && Proxy_GetState(p) != 3; ++i) {
    r = Proxy_Probe(p);
    OBL_Sleep(2);
  }
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Proxy_GetState(p), 3);  // greeting sent, waiting for the method
  g_fakeNow += 60000;
  EXPECT_EQ(Proxy_Probe(p), 1);  // exactly 60 s is still within the limit
  g_fakeNow += 1;
  // 2 is the time-out result, kept apart from the -1 of a refusal.
  EXPECT_EQ(Proxy_Probe(p), 2);
  // Removes the hook so later tests run on the real clock.
  OBL_SetTickHook(nullptr);
  Proxy_Free(p);
}

TEST(ProxyCreate, RefusesBadArguments) {
  nktest::YstScope yst;
  const std::string long64(64, 'u');
  const std::string long256 = std::string(250, 'h') + ":12345";
  // Rows in order: 64-character user, 64-character password, 256-character destination, lower-case
  // type, a type name the client does not take, no port, port 0, CR LF in the host, LF in the
  // host, and no destination.
  struct Case {
    const char *type, *dest, *proxy, *user, *pass;
  } cases[] = {
      {"HTTP", "a.b:80", "1.2.3.4:8080", long64.c_str(), ""},
      {"HTTP", "a.b:80", "1.2.3.4:8080", "", long64.c_str()},
      {"HTTP", long256.c_str(), "1.2.3.4:8080", "", ""},
      {"http", "a.b:80", "1.2.3.4:8080", "", ""},
      {"SOCKS5", "a.b:80", "1.2.3.4:8080", "", ""},
      {"HTTP", "a.b", "1.2.3.4:8080", "", ""},
      {"HTTP", "a.b:0", "1.2.3.4:8080", "", ""},
      {"HTTP", "a.b\r\nX-Evil: 1:80", "1.2.3.4:8080", "", ""},
      {"HTTP", "a.b\n:80", "1.2.3.4:8080", "", ""},
      {"HTTP", nullptr, "1.2.3.4:8080", "", ""},
  };
  for (const Case& c : cases) {
    // Starts non-null, so the test can see Create clear it on refusal.
    Proxy* p = reinterpret_cast<Proxy*>(1);
    EXPECT_FALSE(Proxy_Create(&p, c.type, c.dest, c.proxy, c.user, c.pass)) << (c.dest ? c.dest : "null");
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(Proxy_GetSocket(nullptr), -1);
}

}  // namespace
