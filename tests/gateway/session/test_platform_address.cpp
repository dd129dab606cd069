// The platform host a login names, as the per-platform share counts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "session/platform_address.h"

namespace {

// Uses a temporary hosts file. The cases expect short, hex, decimal, octal and IPv4-mapped forms
// to become dotted IPv4, and names listed in the file to map case-insensitively to their IPv4
// address. Commented lines are expected to be ignored, and names not found to become "name:" plus
// the lowercased name.
TEST(PlatformHostKey, SpellingsOfOneHostGiveOneKeyWithoutALookup) {
  char path[] = "/tmp/gw_hosts_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream hosts(path);
    hosts << "# 10.9.9.9 commented.example\n"
             "::1 localhost ip6-localhost\n"
             "127.0.0.1\tlocalhost\n"
             "10.1.2.3  Plat.Example plat2  # the platform\n";
  }
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},  // its IPv4 line, though an IPv6 one comes first
      {"LOCALHOST", "127.0.0.1"},
      {"plat.example", "10.1.2.3"},
      {"plat2", "10.1.2.3"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"commented.example", "name:commented.example"},
      {"Platform.Example.COM", "name:platform.example.com"},
      {"", "name:"},
  };
  for (const auto& c : cases) EXPECT_EQ(gw::platform_host_key(c.address, path), c.key) << c.address;
  std::remove(path);
  // With no hosts file, a listed name falls back to its name key.
  EXPECT_EQ(gw::platform_host_key("plat.example", "/nonexistent/hosts"), "name:plat.example");
}

TEST(PeerHostKey, TheAddressAConnectedSocketReached) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 1));
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose for the port-0 bind, so connect can reach it.
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // An unconnected socket and fd -1 both give "".
  EXPECT_EQ(gw::peer_host_key(client), "") << "not connected";
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  EXPECT_EQ(gw::peer_host_key(client), "127.0.0.2");
  EXPECT_EQ(gw::peer_host_key(-1), "");
  ::close(client);
  ::close(listener);
}

}  // namespace
