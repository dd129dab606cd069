// Host-name cache: callers never wait on a lookup; the resolver thread fills the table.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_internal.h"
#include "obl/obl.h"
#include "yst/dns.h"

namespace dns {
namespace {

struct Entry {
  bool used = false;
  std::string name;
  uint32_t addr = 0;  // network order, 0 = not resolved
  uint32_t lastUse = 0;
  uint32_t lastResolve = 0;
};

struct Cache {
  // Lock discipline: `mutex` guards `entries` only and is never held during a lookup.
  std::mutex mutex;
  std::vector<Entry> entries;
  // waitMutex guards `running`; the resolver sleeps on `wake` between passes.
  std::mutex waitMutex;
  std::condition_variable wake;
  bool running = true;
  std::thread thread;

  // A program may end without DNS_Stop (the gateway returns at once when it cannot listen):
  // the cache then goes with the program's static objects and must end its resolver first.
  ~Cache() {
    {
      std::lock_guard<std::mutex> lock(waitMutex);
      running = false;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

// The cache's process-wide state. lifeMutex guards `cache` (creation and clean-up against
// callers on other threads); callers copy the pointer and work on their copy, so a clean-up
// never frees a table in use. Destroyed at exit, which stops a resolver thread still running.
struct State {
  std::mutex lifeMutex;
  std::shared_ptr<Cache> cache;
  std::atomic<Resolver> resolver{nullptr};  // replaces the system's resolver in tests
  std::atomic<uint32_t> passMs{1000};
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<Cache> current() {
  std::lock_guard<std::mutex> lock(state().lifeMutex);
  return state().cache;
}

bool valid_addr(uint32_t a) { return a != 0 && a != INADDR_NONE; }

Entry* find_locked(Cache& c, const char* name) {
  for (auto& e : c.entries) {
    if (e.used && e.name == name) return &e;
  }
  return nullptr;
}

void add_locked(Cache& c, const char* name) {
  if (find_locked(c, name)) return;
  const uint32_t now = OBL_GetTickCount();
  Entry* slot = nullptr;
  for (auto& e : c.entries) {
    if (!e.used) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    // Least recently used: the largest age; ages are unsigned differences so that the
    // comparison survives the tick wrapping.
    uint32_t oldest = 0;
    for (auto& e : c.entries) {
      uint32_t age = now - e.lastUse;
      if (!slot || age > oldest) {
        slot = &e;
        oldest = age;
      }
    }
  }
  slot->used = true;
  slot->name = name;
  slot->addr = 0;
  slot->lastUse = now;
  slot->lastResolve = 0;
}

void resolver_loop(Cache* c) {
  for (;;) {
    for (size_t i = 0; i < c->entries.size(); ++i) {
      std::string name;
      {
        std::lock_guard<std::mutex> lock(c->mutex);
        const Entry& e = c->entries[i];
        if (!e.used || (e.addr != 0 && static_cast<uint32_t>(OBL_GetTickCount() - e.lastResolve) < kRefreshMs))
          continue;
        name = e.name;
      }
      Resolver r = state().resolver.load();
      uint32_t addr = r ? r(name.c_str()) : DNS_Resolve(name.c_str());
      const uint32_t now = OBL_GetTickCount();
      std::lock_guard<std::mutex> lock(c->mutex);
      Entry& e = c->entries[i];
      // The entry may have been given to another name while we were resolving.
      if (e.used && e.name == name) {
        e.addr = addr;
        e.lastResolve = now;
      }
    }
    std::unique_lock<std::mutex> lock(c->waitMutex);
    c->wake.wait_for(lock, std::chrono::milliseconds(state().passMs.load()), [c] { return !c->running; });
    if (!c->running) return;
  }
}

}  // namespace

void set_resolver(Resolver resolver) { state().resolver.store(resolver); }
void set_pass_interval_ms(uint32_t ms) { state().passMs.store(ms); }

}  // namespace dns

using namespace dns;

extern "C" {

int DNS_Create(int count) {
  std::lock_guard<std::mutex> lock(state().lifeMutex);
  if (state().cache) return 0;
  if (count <= 0) return -1;
  auto c = std::make_shared<Cache>();
  try {
    c->entries.resize(static_cast<size_t>(count));
    c->thread = std::thread(resolver_loop, c.get());
  } catch (const std::exception&) {
    return -1;
  }
  state().cache = std::move(c);
  return 0;
}

int DNS_Init(void) { return DNS_Create(128); }

void DNS_Stop(void) {
  std::shared_ptr<Cache> c;
  {
    std::lock_guard<std::mutex> lock(state().lifeMutex);
    c = std::move(state().cache);
  }
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(c->waitMutex);
    c->running = false;
  }
  c->wake.notify_all();
  c->thread.join();
}

void DNS_Cleanup(void) { DNS_Stop(); }

int DNS_FindHost(const char* name, uint32_t* addr) {
  auto c = current();
  if (!c || !name) return -1;
  std::lock_guard<std::mutex> lock(c->mutex);
  Entry* e = find_locked(*c, name);
  if (!e) return -1;
  e->lastUse = OBL_GetTickCount();
  if (addr) *addr = e->addr;
  return 0;
}

int DNS_AddHost(const char* name) {
  auto c = current();
  // Names are kept whole: a cut name would resolve to some other host.
  if (!c || !name || std::strlen(name) > kMaxName) return -1;
  std::lock_guard<std::mutex> lock(c->mutex);
  add_locked(*c, name);
  return 0;
}

uint32_t DNS_QueryIP(const char* host) {
  auto c = current();
  if (!c || !host) return 0;
  uint32_t a = OBL_AddrToU32(host);
  if (valid_addr(a)) return a;
  if (std::strlen(host) > kMaxName) return 0;
  std::lock_guard<std::mutex> lock(c->mutex);
  if (Entry* e = find_locked(*c, host)) {
    e->lastUse = OBL_GetTickCount();
    return e->addr;
  }
  add_locked(*c, host);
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
