// Host-name cache: callers never wait on a lookup; the resolver thread fills the table.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "dns_internal.h"
#include "dns_table.h"
#include "obl/obl.h"
#include "yst/dns.h"

namespace dns {
namespace {

// A running cache: its table and its resolver thread.
struct Cache {
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::thread resolver;

  // A program may end without DNS_Stop (the gateway returns at once when it cannot listen):
  // the cache then goes with the program's static objects and must end its resolver first.
  ~Cache() {
    {
      std::lock_guard<std::mutex> lock(table->mutex);
      table->running = false;
    }
    table->wake.notify_all();
    if (resolver.joinable()) resolver.join();
  }
};

// The cache's process-wide state. lifeMutex guards `cache` (creation and clean-up against
// callers on other threads); callers copy the table's pointer and work on their copy, so a
// clean-up never frees a table in use. Destroyed at exit, which stops a resolver thread
// still running: `cache` comes last so that it goes first, while the hooks its thread
// reads still stand.
struct State {
  std::atomic<Resolver> resolver{nullptr};  // replaces the system's resolver in tests
  std::atomic<uint32_t> passMs{1000};
  std::mutex lifeMutex;
  std::unique_ptr<Cache> cache;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<Table> current() {
  std::lock_guard<std::mutex> lock(state().lifeMutex);
  return state().cache ? state().cache->table : nullptr;
}

bool valid_addr(uint32_t a) { return a != 0 && a != INADDR_NONE; }

// Adds the name and, when it is new, has the resolver thread look it up at once.
void add_and_wake_locked(Table& t, const char* name) {
  if (!add_locked(t, name, OBL_GetTickCount())) return;
  t.pending = true;
  t.wake.notify_all();
}

}  // namespace

void set_resolver(Resolver resolver) { state().resolver.store(resolver); }
void set_pass_interval_ms(uint32_t ms) { state().passMs.store(ms); }
Resolver resolver_hook() { return state().resolver.load(); }
uint32_t pass_interval_ms() { return state().passMs.load(); }

Counters counters() {
  auto t = current();
  if (!t) return {};
  std::lock_guard<std::mutex> lock(t->mutex);
  return t->counters;
}

}  // namespace dns

using namespace dns;

extern "C" {

int DNS_Create(int count) {
  std::lock_guard<std::mutex> lock(state().lifeMutex);
  if (state().cache) return 0;
  if (count <= 0) return -1;
  try {
    auto c = std::make_unique<Cache>();
    c->table->entries.resize(static_cast<size_t>(count));
    c->resolver = std::thread(run_resolver, c->table);
    state().cache = std::move(c);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int DNS_Init(void) { return DNS_Create(128); }

void DNS_Stop(void) {
  std::unique_ptr<Cache> c;
  {
    std::lock_guard<std::mutex> lock(state().lifeMutex);
    c = std::move(state().cache);
  }
  // The cache's end stops and joins its resolver thread, outside lifeMutex.
}

void DNS_Cleanup(void) { DNS_Stop(); }

int DNS_FindHost(const char* name, uint32_t* addr) {
  auto t = current();
  if (!t || !name) return -1;
  std::lock_guard<std::mutex> lock(t->mutex);
  Entry* e = find_locked(*t, name);
  if (!e) return -1;
  e->lastUse = OBL_GetTickCount();
  if (addr) *addr = e->addr;
  return 0;
}

int DNS_AddHost(const char* name) {
  auto t = current();
  // Names are kept whole: a cut name would resolve to some other host.
  if (!t || !name || std::strlen(name) > kMaxName) return -1;
  std::lock_guard<std::mutex> lock(t->mutex);
  add_and_wake_locked(*t, name);
  return 0;
}

uint32_t DNS_QueryIP(const char* host) {
  auto t = current();
  if (!t || !host) return 0;
  uint32_t a = OBL_AddrToU32(host);
  if (valid_addr(a)) return a;
  if (std::strlen(host) > kMaxName) return 0;
  std::lock_guard<std::mutex> lock(t->mutex);
  if (Entry* e = find_locked(*t, host)) {
    e->lastUse = OBL_GetTickCount();
    return e->addr;
  }
  add_and_wake_locked(*t, host);
  return 0;
}

int DNS_Addr2IPAndPort(const char* text, uint32_t* addr, uint16_t* port, int portOptional) {
  if (!text) return 0;
  const char* colon = std::strchr(text, ':');
  if (!colon && !portOptional) return 0;
  // The host part is copied: the caller's text is never written.
  std::string host = colon ? std::string(text, static_cast<size_t>(colon - text)) : std::string(text);
  uint32_t a = OBL_AddrToU32(host.c_str());
  if (!valid_addr(a)) a = DNS_QueryIP(host.c_str());
  if (!valid_addr(a)) return 0;
  if (addr) *addr = a;
  if (!colon) return 1;
  // Decimal like atoi, but a number that does not fit a port is no port.
  long p = std::strtol(colon + 1, nullptr, 10);
  if (p < 0 || p > 65535) return 0;
  if (port) *port = static_cast<uint16_t>(p);
  return p != 0 ? 1 : 0;
}

uint32_t DNS_Resolve(const char* name) {
  if (!name || !*name) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t a = 0;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return a == INADDR_NONE ? 0 : a;
}

}  // extern "C"
