// Host-name cache: answers without waiting, lookups side by side, LRU replacement, refresh,
// growing pauses after failures, expiry of unused names.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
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

std::atomic<bool> g_flakyUp{false};

// Resolves "hostN" and "slowN" to 10.0.g.N (g = the current generation), "flaky" to
// 10.0.0.99 while g_flakyUp, everything else fails.
uint32_t fake_resolver(const char* name) {
  {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_lastSeen = name;
  }
  if (std::strcmp(name, "flaky") == 0) return g_flakyUp ? htonl(0x0A000063u) : 0;
  if (std::strncmp(name, "host", 4) != 0 && std::strncmp(name, "slow", 4) != 0) return 0;
  uint32_t n = static_cast<uint32_t>(std::atoi(name + 4)) & 0xFF;
  return htonl(0x0A000000u | (g_generation.load() << 8) | n);
}

// A name server that keeps "slowN" unanswered until the gate opens; it counts the lookups
// waiting on it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int mostWaiting = 0;
};
Gate g_gate;

uint32_t gated_resolver(const char* name) {
  if (std::strncmp(name, "slow", 4) != 0) return fake_resolver(name);
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  g_gate.mostWaiting = std::max(g_gate.mostWaiting, ++g_gate.waiting);
  g_gate.cv.notify_all();
  g_gate.cv.wait(lock, [] { return g_gate.open; });
  // Answered before it counts as gone: a test that saw it go has seen all it did here.
  const uint32_t addr = fake_resolver(name);
  --g_gate.waiting;
  g_gate.cv.notify_all();
  return addr;
}

// Waits (30 s, a hang guard only) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Polls the cache (with the real clock) until the answer for name is want.
bool eventually(const char* name, uint32_t want) {
  return eventually([&] { return DNS_QueryIP(name) == want; });
}

bool gate_holds(int n) {
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  return g_gate.cv.wait_for(lock, std::chrono::seconds(30), [n] { return g_gate.waiting == n; });
}

void open_gate() {
  std::lock_guard<std::mutex> lock(g_gate.mutex);
  g_gate.open = true;
  g_gate.cv.notify_all();
}

// Returns once two passes of the resolver thread have begun after the call, so that one
// whole pass has seen the current tick.
void two_passes() {
  const uint64_t from = dns::counters().passes;
  ASSERT_TRUE(eventually([from] { return dns::counters().passes >= from + 2; }));
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    dns::set_pass_interval_ms(5);
    {
      std::lock_guard<std::mutex> lock(g_gate.mutex);
      g_gate.open = false;
      g_gate.mostWaiting = 0;
    }
    g_flakyUp = false;
    g_generation = 1;
    ASSERT_EQ(DNS_Create(128), 0);
  }
  void TearDown() override {
    open_gate();
    DNS_Cleanup();
    EXPECT_TRUE(gate_holds(0));  // lookups left to end on their own have ended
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

TEST_F(Dns, NewNameIsLookedUpAtOnceBesideNamesThatNeverAnswer) {
  DNS_Cleanup();
  dns::set_pass_interval_ms(3600000);  // no timed pass comes to the rescue
  ASSERT_EQ(DNS_Create(128), 0);
  dns::set_resolver(gated_resolver);
  for (int i = 0; i < 127; ++i) EXPECT_EQ(DNS_QueryIP(("slow" + std::to_string(i)).c_str()), 0u);
  ASSERT_TRUE(gate_holds(127));
  EXPECT_EQ(DNS_QueryIP("host1"), 0u);
  EXPECT_TRUE(eventually("host1", htonl(0x0A000101u)));
  EXPECT_EQ(DNS_QueryIP("slow3"), 0u);  // still waiting on its name server
  open_gate();
  EXPECT_TRUE(eventually("slow3", htonl(0x0A000103u)));
  EXPECT_TRUE(eventually("slow126", htonl(0x0A00017Eu)));
}

// Lookups under way stay within one per entry, also for names that lost their entry; a
// name back in the table takes up its own lookup again instead of starting a second one.
TEST_F(Dns, LookupsUnderWayStayWithinTheTable) {
  DNS_Cleanup();
  ASSERT_EQ(DNS_Create(4), 0);
  fake();
  dns::set_resolver(gated_resolver);
  g_tick = 1000;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(DNS_QueryIP(("slow" + std::to_string(i)).c_str()), 0u);
    g_tick += 10;
  }
  ASSERT_TRUE(gate_holds(4));
  EXPECT_EQ(DNS_QueryIP("host1"), 0u);  // in place of slow0, whose lookup runs on
  g_tick += 10;
  EXPECT_EQ(DNS_QueryIP("slow0"), 0u);  // in place of slow1, taking its lookup back
  two_passes();
  EXPECT_EQ(dns::counters().started, 4u);
  open_gate();
  EXPECT_TRUE(eventually("host1", htonl(0x0A000101u)));
  EXPECT_TRUE(eventually("slow0", htonl(0x0A000100u)));
  EXPECT_EQ(dns::counters().started, 5u);
  uint32_t a;
  EXPECT_EQ(DNS_FindHost("slow1", &a), -1);
  std::lock_guard<std::mutex> lock(g_gate.mutex);
  EXPECT_EQ(g_gate.mostWaiting, 4);
}

TEST_F(Dns, FailedNameWaitsTwiceAsLongEachTimeUpToAMinute) {
  fake();
  g_tick = 0xFFFFF000u;  // the pauses below cross the wrap of the tick
  EXPECT_EQ(DNS_QueryIP("flaky"), 0u);
  const uint32_t pauses[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  uint64_t tries = 1;
  for (uint32_t pause : pauses) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(eventually([tries] { return dns::counters().answered == tries; }));
    const uint32_t failedAt = g_tick;
    g_tick = failedAt + pause - 1;
    two_passes();
    EXPECT_EQ(dns::counters().started, tries);
    g_tick = failedAt + pause;
    ASSERT_TRUE(eventually([tries] { return dns::counters().started == tries + 1; }));
    ++tries;
  }
  // Once it answers, the address is kept for the minute until its refresh; a refresh that
  // fails starts the pauses again from 1 s.
  ASSERT_TRUE(eventually([tries] { return dns::counters().answered == tries; }));
  g_flakyUp = true;
  g_tick += 60000;
  ASSERT_TRUE(eventually("flaky", htonl(0x0A000063u)));
  g_flakyUp = false;
  g_tick += 60000;
  ASSERT_TRUE(eventually("flaky", 0));
  tries = dns::counters().answered;
  g_tick += 999;
  two_passes();
  EXPECT_EQ(dns::counters().started, tries);
  g_tick += 1;
  EXPECT_TRUE(eventually([tries] { return dns::counters().started == tries + 1; }));
}

TEST_F(Dns, NameUnusedForTenMinutesLeavesTheTable) {
  fake();
  g_tick = 0xFFFFF000u;
  EXPECT_EQ(DNS_QueryIP("host4"), 0u);
  ASSERT_TRUE(eventually("host4", htonl(0x0A000104u)));
  const uint32_t used = g_tick;
  uint32_t a;
  g_tick = used + 599999;
  two_passes();
  ASSERT_EQ(DNS_FindHost("host4", &a), 0);  // a use, as much as a query
  g_tick = used + 599999 + 599999;
  two_passes();
  EXPECT_EQ(DNS_FindHost("host4", &a), 0);
  g_tick += 600000;
  two_passes();
  EXPECT_EQ(DNS_FindHost("host4", &a), -1);
  EXPECT_EQ(DNS_QueryIP("host4"), 0u);  // asked again: looked up afresh
  EXPECT_TRUE(eventually("host4", htonl(0x0A000104u)));
}

// Stopping never waits on a name server that keeps silent; the lookup then ends on its own.
TEST_F(Dns, StopDoesNotWaitForALookupUnderWay) {
  dns::set_resolver(gated_resolver);
  EXPECT_EQ(DNS_QueryIP("slow1"), 0u);
  ASSERT_TRUE(gate_holds(1));
  auto stopped = std::async(std::launch::async, [] { DNS_Cleanup(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  open_gate();
  stopped.wait();
  EXPECT_TRUE(gate_holds(0));
  EXPECT_EQ(DNS_QueryIP("slow1"), 0u);  // no cache any more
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
