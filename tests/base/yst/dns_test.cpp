// Host-name cache: answers without waiting, resolver thread, LRU replacement, refresh.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "dns_internal.h"
#include "obl/obl.h"
#include "yst/dns.h"

namespace {

std::atomic<uint32_t> g_tick{0};
uint32_t fake_tick() { return g_tick.load(); }

std::mutex g_seenMutex;
std::string g_lastSeen;
std::atomic<uint32_t> g_generation{1};

// Resolves "hostN" to 10.0.g.N (g = the current generation), everything else fails.
uint32_t fake_resolver(const char* name) {
  {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_lastSeen = name;
  }
  if (std::strncmp(name, "host", 4) != 0) return 0;
  uint32_t n = static_cast<uint32_t>(std::atoi(name + 4)) & 0xFF;
  return htonl(0x0A000000u | (g_generation.load() << 8) | n);
}

// Polls the cache (with the real clock) until the answer for name is want.
bool eventually(const char* name, uint32_t want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // guards a hang only
  while (std::chrono::steady_clock::now() < end) {
    if (DNS_QueryIP(name) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    dns::set_pass_interval_ms(5);
    ASSERT_EQ(DNS_Create(128), 0);
  }
  void TearDown() override {
    DNS_Cleanup();
    dns::set_resolver(nullptr);
    OBL_SetTickHook(nullptr);
  }
  void fake() {
    dns::set_resolver(fake_resolver);
    OBL_SetTickHook(fake_tick);
  }
};

TEST_F(Dns, LocalhostIsNotYetThenResolved) {
  EXPECT_EQ(DNS_QueryIP("localhost"), 0u);
  EXPECT_TRUE(eventually("localhost", htonl(INADDR_LOOPBACK)));
  uint32_t a = 0;
  EXPECT_EQ(DNS_FindHost("localhost", &a), 0);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(DNS_Resolve("localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(DNS_Resolve("no-such-host.invalid"), 0u);
}

TEST_F(Dns, DottedAddressesBypassTheTable) {
  EXPECT_EQ(DNS_QueryIP("192.168.7.9"), htonl(0xC0A80709u));
  uint32_t a;
  EXPECT_EQ(DNS_FindHost("192.168.7.9", &a), -1);
  DNS_Cleanup();
  EXPECT_EQ(DNS_QueryIP("192.168.7.9"), 0u);  // no cache, no answers at all
  EXPECT_EQ(DNS_AddHost("x"), -1);
  EXPECT_EQ(DNS_FindHost("x", &a), -1);
}

TEST_F(Dns, LeastRecentlyUsedNameMakesRoomAcrossTheTickWrap) {
  fake();
  g_tick = 0xFFFFFF00u;  // the ages below straddle the wrap of the tick
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(DNS_AddHost(("host" + std::to_string(i)).c_str()), 0);
    g_tick += 10;
  }
  uint32_t a;
  ASSERT_EQ(DNS_FindHost("host0", &a), 0);  // a use makes host0 the newest; host1 is now oldest
  g_tick += 10;
  EXPECT_EQ(DNS_QueryIP("host200"), 0u);
  EXPECT_EQ(DNS_FindHost("host1", &a), -1);
  EXPECT_EQ(DNS_FindHost("host0", &a), 0);
  EXPECT_EQ(DNS_FindHost("host2", &a), 0);
  EXPECT_TRUE(eventually("host200", htonl(0x0A0001C8u)));
  g_tick += 10;
  EXPECT_EQ(DNS_QueryIP("host201"), 0u);  // next oldest: host3 (host2 was just used)
  EXPECT_EQ(DNS_FindHost("host3", &a), -1);
}

TEST_F(Dns, NamesAreRefreshedEvery60Seconds) {
  fake();
  g_tick = 0xFFFF0000u;
  g_generation = 1;
  EXPECT_EQ(DNS_QueryIP("host5"), 0u);
  ASSERT_TRUE(eventually("host5", htonl(0x0A000105u)));
  g_generation = 2;
  g_tick += 59999;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // passes run, none refresh
  EXPECT_EQ(DNS_QueryIP("host5"), htonl(0x0A000105u));
  g_tick += 1;  // 60000 ms since the resolve, counted across the wrap
  EXPECT_TRUE(eventually("host5", htonl(0x0A000205u)));
}

TEST_F(Dns, FailedLookupsStayZeroAndLongNamesStayWhole) {
  fake();
  EXPECT_EQ(DNS_QueryIP("unknown"), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(DNS_QueryIP("unknown"), 0u);
  std::string longest = "host7." + std::string(249, 'a');
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(DNS_QueryIP(longest.c_str()), 0u);
  EXPECT_TRUE(eventually(longest.c_str(), htonl(0x0A000107u)));
  uint32_t a;
  EXPECT_EQ(DNS_AddHost((longest + "a").c_str()), -1);
  EXPECT_EQ(DNS_QueryIP((longest + "a").c_str()), 0u);
  EXPECT_EQ(DNS_FindHost((longest + "a").c_str(), &a), -1);
}

TEST_F(Dns, AddressAndPortTexts) {
  fake();
  struct Case {
    const char* text;
    int optional;
    int result;
    uint32_t addr;
    uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.1:80", 0, 1, htonl(0x0A000001u), 80},
      {"10.0.0.1:0", 0, 0, 0, 0},
      {"10.0.0.1:", 0, 0, 0, 0},
      {"10.0.0.1:70000", 0, 0, 0, 0},
      {"10.0.0.1", 0, 0, 0, 0},
      {"10.0.0.1", 1, 1, htonl(0x0A000001u), 1234},
      {"unknown:80", 0, 0, 0, 0},
      {"host9:8080", 0, 1, htonl(0x0A000109u), 8080},
      {"host9", 1, 1, htonl(0x0A000109u), 1234},
  };
  ASSERT_TRUE(eventually("host9", htonl(0x0A000109u)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char text[64];
    std::strcpy(text, c.text);
    uint32_t addr = 0;
    uint16_t port = 1234;
    EXPECT_EQ(DNS_Addr2IPAndPort(text, &addr, &port, c.optional), c.result);
    EXPECT_STREQ(text, c.text);  // never written
    if (c.result) {
      EXPECT_EQ(addr, c.addr);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace

// A program that ends without stopping the cache must still exit cleanly.
TEST(DnsExit, ProgramEndingWithoutStopExitsCleanly) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (DNS_Create(4) != 0) _exit(3);
    DNS_QueryIP("localhost");
    std::exit(0);  // static objects are destroyed, the cache among them
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
