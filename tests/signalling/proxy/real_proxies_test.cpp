// Proxy client through real proxies started on free loopback ports: tinyproxy (HTTP
// CONNECT with Basic authorization), microsocks (SOCKS5 with user name and password),
// dante (SOCKS4 and SOCKS5).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "proxy_util.h"

namespace {

using nktest::ChildProcess;

// Each test gets a private temporary directory for the proxy's config, pid and log files.
class RealProxy : public ::testing::Test {
 protected:
  nktest::YstScope yst;
  nktest::EchoServer echo;
  ChildProcess proxy;
  std::string dir;

  void SetUp() override {
    char d[] = "/tmp/nkrealproxyXXXXXX";
    dir = mkdtemp(d);
  }
  void TearDown() override {
    // Stops the proxy first, then removes the three files so that rmdir finds the directory empty.
    proxy.stop();
    std::string cmd;
    for (const char* f : {"/proxy.conf", "/pid", "/log"}) std::remove((dir + f).c_str());
    rmdir(dir.c_str());
  }

  std::string writeConf(const std::string& text) {
    const std::string path = dir + "/proxy.conf";
    // The temporary stream is flushed and closed at the end of the statement, before the proxy
    // reads the file.
    std::ofstream(path) << text;
    return path;
  }

  // Opens a tunnel to the echo server through the proxy: the probe result, and a check
  // that bytes cross it when it was granted.
  int tunnel(const char* type, int proxyPort, const char* user, const char* password, bool* echoed) {
    const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
    const std::string via = "127.0.0.1:" + std::to_string(proxyPort);
    Proxy* p = nullptr;
    // -99 marks a refused Create and is apart from every probe result.
    if (!Proxy_Create(&p, type, dest.c_str(), via.c_str(), user, password)) return -99;
    int r = nktest::probe_until_done(p);
    *echoed = false;
    if (r == 0) {
      int s = Proxy_GetSocket(p);
      *echoed = nktest::echoes(s);
      // Proxy_Free leaves a granted socket open, so the socket is closed here.
      OBL_CloseSocket(s);
    }
    Proxy_Free(p);
    return r;
  }
};

TEST_F(RealProxy, TinyproxyConnectWithBasicAuthorization) {
  // The config names the free port because tinyproxy listens where the config says.
  const int port = nktest::free_port();
  const std::string conf = writeConf("Port " + std::to_string(port) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                     "Allow 127.0.0.1\nBasicAuth alice s3cret\nLogLevel Critical\n"
                                     "PidFile \"" +
                                     dir + "/pid\"\n");
  ASSERT_TRUE(proxy.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, {}, true));
  // The proxy starts asynchronously; without this wait the first tunnel could find nothing
  // listening.
  ASSERT_TRUE(nktest::wait_listening(port));
  bool echoed = false;
  EXPECT_EQ(tunnel("HTTP", port, "alice", "s3cret", &echoed), 0);
  EXPECT_TRUE(echoed);
  // Same proxy, wrong password: refused, and tunnel resets echoed to false.
  EXPECT_EQ(tunnel("HTTP", port, "alice", "wrong", &echoed), -1);
  EXPECT_FALSE(echoed);
}

TEST_F(RealProxy, MicrosocksSocks5WithUserAndPassword) {
  const int port = nktest::free_port();
  ASSERT_TRUE(proxy.start(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"}, {}, true));
  ASSERT_TRUE(nktest::wait_listening(port));
  bool echoed = false;
  EXPECT_EQ(tunnel("SOCKET5", port, "alice", "s3cret", &echoed), 0);
  EXPECT_TRUE(echoed);
  EXPECT_EQ(tunnel("SOCKET5", port, "alice", "wrong", &echoed), -1);
  // Without a user the greeting offers no method that this proxy accepts.
  EXPECT_EQ(tunnel("SOCKET5", port, "", "", &echoed), -1);
}

TEST_F(RealProxy, DanteSocks4AndSocks5) {
  if (geteuid() != 0) GTEST_SKIP() << "dante needs root for its privileged user here";
  const int port = nktest::free_port();
  // With socksmethod and clientmethod set to none there is no authentication, so both tunnels go
  // without a user. The pass rules admit loopback clients to any destination over TCP.
  const std::string conf = writeConf("logoutput: " + dir + "/log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                     "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                     "user.privileged: root\nuser.unprivileged: nobody\n"
                                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
  ASSERT_TRUE(proxy.start({"/usr/sbin/danted", "-f", conf, "-p", dir + "/pid", "-N", "1"}, {}, true));
  ASSERT_TRUE(nktest::wait_listening(port));
  bool echoed = false;
  EXPECT_EQ(tunnel("SOCKET4", port, "", "", &echoed), 0);
  EXPECT_TRUE(echoed);
  EXPECT_EQ(tunnel("SOCKET5", port, "", "", &echoed), 0);
  EXPECT_TRUE(echoed);
}

}  // namespace
