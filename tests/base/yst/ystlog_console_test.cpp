// The log console in-process: its hooks and remote console, the ways a client goes (idle,
// stalled, closed), and clients coming and going while eight threads log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fresh_console.h"
#include "obl/obl.h"
#include "testsupport/char_capture.h"
#include "testsupport/sockets.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace {

// The console hook and what it caught.
constexpr auto capture = testsupport::catch_char;
constexpr auto take_out = testsupport::take_caught;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kPassword = "Pa55word";

// How long a wait for what should come soon may last: it only guards a hang, so it holds on
// a loaded machine under the sanitizers.
constexpr std::chrono::milliseconds kHangGuard = 30s;

bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit = kHangGuard) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms))
    if (f()) return true;
  return f();
}

std::atomic<uint32_t> g_tick{0};
uint32_t test_tick() { return g_tick.load(); }

unsigned short free_port() { return static_cast<unsigned short>(testsupport::free_tcp_port()); }

// A console client over a plain socket.
class Client {
 public:
  explicit Client(unsigned short port, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // Reads until token has come (true) or the time is up, or the console closed (false).
  bool until(const std::string& token, std::chrono::milliseconds limit = kHangGuard) {
    return testsupport::read_until(fd_, data_, token, limit, eof_);
  }

  // True when the console closed the connection within the limit.
  bool closed(std::chrono::milliseconds limit = kHangGuard) {
    return testsupport::read_to_close(fd_, data_, limit, eof_);
  }

  bool login() {
    if (!until("system has running for: ") || !until(".\r\n")) return false;
    send(kPassword);
    return until("YST:>");
  }

  std::string take() {
    std::string s;
    s.swap(data_);
    return s;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string data_;
};

class YstConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    take_out();
    ASSERT_EQ(YSTLog_SetPassword(kPassword), 1);
  }
  void TearDown() override {
    YSTLog_Close();
    OBL_SetTickHook(nullptr);
    YSTLog_SetPassword(nullptr);
  }

  // Opens the console on a free port with these hooks.
  void open(YSTLog_GetCharFun get = nullptr, YSTLog_OnCommandFun cmd = nullptr, YSTLog_OnHelpFun help = nullptr) {
    for (int i = 0; i < 20 && !port; ++i) {
      const unsigned short p = free_port();
      if (YSTLog_Open(p, get, capture, cmd, help)) port = p;
    }
    ASSERT_NE(port, 0);
  }

  FreshLogConsole console;
  unsigned short port = 0;
};

TEST_F(YstConsole, WithoutAPasswordNoListenerIsOpened) {
  EXPECT_EQ(YSTLog_SetPassword("short"), 0);
  const unsigned short p = free_port();
  ASSERT_EQ(YSTLog_Open(p, nullptr, capture, nullptr, nullptr), 1);
  EXPECT_NE(take_out().find("no console password set: no listener on port"), std::string::npos);
  Client c(p);
  EXPECT_FALSE(c.connected());
  // The console itself runs: a remote console can still attach.
  EXPECT_EQ(YSTLog_AttachRemote([](char*, int) { return 1; }, [](const char*) { return 0; }), 1);
  YSTLog_Close();
  EXPECT_FALSE(ystlog::remote_attached());
}

// Local keys, the command and help hooks.
std::deque<int> g_keys;
std::mutex g_keysMutex;
std::vector<std::string> g_commands;

int next_key() {
  std::lock_guard<std::mutex> lock(g_keysMutex);
  if (g_keys.empty()) return 0xFF;
  const int c = g_keys.front();
  g_keys.pop_front();
  return c;
}

void type(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_keysMutex);
  for (char c : s) g_keys.push_back(static_cast<unsigned char>(c));
}

int on_command(const char* cmd, const char* param) {
  g_commands.push_back(std::string(cmd) + "|" + param);
  if (std::string(cmd) != "mine") return 0;
  nprintf("mine done.\r\n");
  return 1;
}

int on_help(const char* target) {
  if (!target) {
    nprintf("    mine:            the hook's command.\r\n");
    return 1;
  }
  if (std::string(target) == "mine") {
    nprintf("[syntax]:   mine [words]\r\n");
    return 1;
  }
  return 0;
}

TEST_F(YstConsole, LocalKeysAndTheHooks) {
  g_commands.clear();
  ASSERT_EQ(YSTLog_Open(0, next_key, capture, on_command, on_help), 1);  // no listener: local only
  struct Case {
    std::string typed;
    std::string out;  // what follows the echo, up to the prompt
  };
  const std::vector<Case> cases = {
      {"mine a b\r\n", "mine done.\r\n"},
      {"help mine\r\n", "[syntax]:   mine [words]\r\n"},
      {"help smd\r\n", "unkown help target: smd.\r\nsupportted command:\r\n"},
      {"zzz 1\r\n", "unkown command: zzz 1.\r\n"},
      {"exit\r\n", "local log, DO NOT support this command.\r\n"},
      {"mr\n", "mem rate: 40%.\r\n"},  // a bare LF ends a line too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    type(c.typed);
    std::string out;
    ASSERT_TRUE(wait_for([&] {
      out += take_out();
      return out.find("YST:>") != std::string::npos;
    }));
    EXPECT_EQ(out.rfind(c.typed, 0), 0u) << out;  // echoed
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
  }
  EXPECT_EQ(g_commands.front(), "mine|a b");
  // The general help ends with the hook's list.
  type("h\r\n");
  std::string out;
  ASSERT_TRUE(wait_for([&] {
    out += take_out();
    return out.find("YST:>") != std::string::npos;
  }));
  EXPECT_NE(out.find("Welcome to YST log system v2.0, sock:-1"), std::string::npos);
  EXPECT_NE(out.find("set log buffer size.\r\n    mine:            the hook's command.\r\nYST:>"), std::string::npos)
      << out;
  // Backspace edits; 1023 characters without a line end are thrown away.
  type("mrx\b\r\n");
  out.clear();
  ASSERT_TRUE(wait_for([&] {
    out += take_out();
    return out.find("YST:>") != std::string::npos;
  }));
  EXPECT_EQ(out, "mrx\b \b\r\nmem rate: 40%.\r\nYST:>");
  type(std::string(1023, 'q'));
  ASSERT_TRUE(wait_for([&] { return take_out().find("yst log recv command overflow.\r\n") != std::string::npos; }));
  type("mr\r\n");
  ASSERT_TRUE(wait_for([&] { return take_out().find("\r\nmem rate: 40%.") != std::string::npos; }));
}

// A remote console: the text and line functions of a test.
std::mutex g_remoteMutex;
std::deque<std::string> g_remoteLines;
std::string g_remoteOut;
std::atomic<bool> g_remoteGone{false};

int remote_line(char* buf, int size) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  if (g_remoteGone) return -1;
  if (g_remoteLines.empty()) return 1;
  snprintf(buf, static_cast<size_t>(size), "%s", g_remoteLines.front().c_str());
  g_remoteLines.pop_front();
  return 0;
}

int remote_text(const char* text) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_remoteOut += text;
  return 0;
}

std::string remote_until(const std::string& token) {
  std::string got;
  wait_for([&] {
    std::lock_guard<std::mutex> lock(g_remoteMutex);
    const size_t at = g_remoteOut.find(token);
    if (at == std::string::npos) return false;
    got = g_remoteOut.substr(0, at + token.size());
    g_remoteOut.erase(0, at + token.size());
    return true;
  });
  return got;
}

void remote_send(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_remoteLines.push_back(line);
}

TEST_F(YstConsole, RemoteConsoleIsGreetedRunsLinesAndDetaches) {
  g_remoteGone = false;
  g_remoteOut.clear();
  open();
  ASSERT_EQ(YSTLog_AttachRemote(remote_line, remote_text), 1);
  EXPECT_EQ(YSTLog_AttachRemote(remote_line, remote_text), 0);  // one at a time
  const std::string greeting = remote_until("YST:>");
  EXPECT_EQ(greeting.rfind("Welcome to YST log system v2.0, sock:-1 YST Version: v2.2020.3.6.\r\nnow: ", 0), 0u)
      << greeting;
  EXPECT_NE(greeting.find("unkown command: ver.\r\n====TCS Report Begin====\r\n"), std::string::npos);
  // A TCP client waits while the remote console is attached: no greeting comes.
  Client waiting(port);
  EXPECT_FALSE(waiting.until("Welcome", 300ms));

  remote_send("mr\r\n");
  EXPECT_EQ(remote_until("YST:>"), "mem rate: 40%.\r\nYST:>");
  remote_send("x");  // shorter than its CR LF: ignored
  remote_send("e\r\n");
  EXPECT_EQ(remote_until("YST:>"), "local log, DO NOT support this command.\r\nYST:>");
  xprintf("a log line\r\n");
  EXPECT_NE(remote_until("a log line\r\n").find("[XX]: a log line"), std::string::npos);

  g_remoteGone = true;  // the remote asks to go
  ASSERT_TRUE(wait_for([] { return !ystlog::remote_attached(); }));
  // Now the waiting client is served, and while it is there no remote may attach.
  EXPECT_TRUE(waiting.login());
  g_remoteGone = false;
  EXPECT_EQ(YSTLog_AttachRemote(remote_line, remote_text), 0);
  YSTLog_CloseClient();
  EXPECT_TRUE(waiting.closed());
  EXPECT_TRUE(wait_for([] { return ystlog::client_socket() < 0; }));
  EXPECT_EQ(YSTLog_AttachRemote(remote_line, remote_text), 1);
}

// A line that never ends: the client gets the whole echo and the overflow line, then the
// close, even with more of its bytes still unread.
TEST_F(YstConsole, OverlongLineIsEchoedAndAnsweredBeforeTheClose) {
  open();
  // A small receive queue, read only once the console has let the client go, keeps part of
  // the echo on the console's side until its close.
  Client c(port, 4096);
  ASSERT_TRUE(c.login());
  c.take();
  c.send(std::string(1100, 'x'));
  ASSERT_TRUE(wait_for([] { return ystlog::client_socket() < 0; }));
  EXPECT_TRUE(c.closed());
  const std::string got = c.take();
  const size_t echoed = got.find_first_not_of('x');
  EXPECT_EQ(echoed, 1023u) << got;
  EXPECT_NE(got.find("]: yst log recv command overflow.\r\n", echoed == std::string::npos ? 0 : echoed),
            std::string::npos)
      << got.size() << " bytes: " << got;
}

TEST_F(YstConsole, SilentClientIsDroppedAfterTenMinutes) {
  g_tick = 0xFFFFF000u;  // across the wrap of the tick
  OBL_SetTickHook(test_tick);
  open();
  Client c(port);
  ASSERT_TRUE(c.login());
  g_tick += 599000;
  EXPECT_FALSE(c.closed(1500ms));
  g_tick += 1000;
  EXPECT_TRUE(c.until("]: yst log tcp recv time out.\r\n")) << c.take();
  EXPECT_TRUE(c.closed());
}

// A client that reads nothing holds up no logging thread, and goes 60 s after its socket
// last took a byte, even when nobody logs any more.
TEST_F(YstConsole, StalledClientNeverHoldsUpLoggingAndGoesAfter60Seconds) {
  g_tick = 1000;
  OBL_SetTickHook(test_tick);
  open();
  Client c(port, 4096);
  ASSERT_TRUE(c.login());
  std::atomic<long long> slowest{0};
  std::vector<std::thread> threads;
  const std::string text(500, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto start = Clock::now();
        xprintf("%s\r\n", text.c_str());
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        long long seen = slowest.load();
        while (us > seen && !slowest.compare_exchange_weak(seen, us)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LT(slowest.load(), 500000) << "a log call waited for the client";
  EXPECT_GE(ystlog::client_socket(), 0);
  // Loopback TCP still takes a few bytes for a moment while it packs the client's full
  // receive queue; the 60 s count from the last byte taken.
  std::this_thread::sleep_for(1500ms);
  g_tick += 59000;
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(ystlog::client_socket(), 0);
  g_tick += 1000;
  EXPECT_TRUE(wait_for([] { return ystlog::client_socket() < 0; }));
  EXPECT_TRUE(c.closed());
}

TEST_F(YstConsole, CloseEndsClientsAtOnce) {
  open();
  {
    Client c(port);
    ASSERT_TRUE(c.login());
    const auto start = Clock::now();
    YSTLog_Close();
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(c.closed());
  }
  // Also while a client is still to give its password.
  port = 0;
  open();
  Client c(port);
  ASSERT_TRUE(c.until("system has running for: "));
  const auto start = Clock::now();
  YSTLog_Close();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(ystlog::client_socket(), -1);
}

// Clients at the door are read side by side: one guess per client and second, a slow or
// silent one goes after a few seconds, and a storm of guessers keeps nobody with the right
// password out.
TEST_F(YstConsole, GuessersAndSlowClientsNeverHoldTheDoor) {
  open();
  // A wrong password with the right one behind it in one send: one guess, refused, held
  // about a second, closed, never admitted.
  Client guesser(port);
  ASSERT_TRUE(guesser.until("system has running for: "));
  guesser.send(std::string("Pa55wore") + kPassword + "\r\n");
  ASSERT_TRUE(guesser.until("Please input the correct password.\r\n"));
  const auto refused = Clock::now();
  // One byte and then silence: it goes without an answer once its few seconds are up.
  Client slow(port);
  ASSERT_TRUE(slow.until("system has running for: "));
  slow.send("P");
  EXPECT_TRUE(guesser.closed());
  EXPECT_GT(Clock::now() - refused, 700ms);
  EXPECT_EQ(guesser.take().find("YST:>"), std::string::npos);
  EXPECT_TRUE(slow.closed());
  EXPECT_EQ(slow.take().find("Please input"), std::string::npos);

  // Eight clients guess as fast as the door lets them while the maintainer logs in.
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0};
  std::vector<std::thread> storm;
  for (int t = 0; t < 8; ++t) {
    storm.emplace_back([&] {
      while (!stop) {
        Client c(port);
        if (!c.until("system has running for: ", 1000ms)) continue;
        c.send("wrongpw!");
        if (c.until("Please input the correct password.\r\n", 1000ms)) ++guesses;
        c.closed(2000ms);
      }
    });
  }
  ASSERT_TRUE(wait_for([&] { return guesses.load() >= 8; }));
  const auto start = Clock::now();
  Client maintainer(port);
  const bool in = maintainer.login();
  const auto took = Clock::now() - start;
  stop = true;
  for (auto& t : storm) t.join();
  EXPECT_TRUE(in);
  EXPECT_LT(took, 5000ms);
}

// Every line a client gets is whole and in its thread's order, while eight threads log and
// clients log in, give up half-way, and leave (run under AddressSanitizer and, in the
// ThreadSanitizer build, under that).
TEST_F(YstConsole, EightThreadsLogWhileClientsComeAndGo) {
  open();
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([t, &stop] {
      for (int i = 0; !stop; ++i) {
        xprintf("logger %d line %d\r\n", t, i);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  int served = 0;
  for (int round = 0; round < 12; ++round) {
    Client c(port);
    if (round % 3 == 2) {  // gives up during the password
      ASSERT_TRUE(c.until("system has running for: "));
      c.send("Pa5");
      continue;
    }
    ASSERT_TRUE(c.login()) << round;
    ASSERT_TRUE(c.until("\r\n"));
    std::this_thread::sleep_for(50ms);
    c.until("never", 50ms);
    const std::string got = c.take();
    const size_t first = got.find("YST:>") + 5;
    const size_t last = got.rfind("\r\n");
    ASSERT_NE(last, std::string::npos);
    std::vector<int> next(8, -1);
    size_t at = first;
    int lines = 0;
    for (size_t end; (end = got.find("\r\n", at)) != std::string::npos && end <= last; at = end + 2) {
      const std::string l = got.substr(at, end - at);
      int mon, day, h, mi, sec, tid, t = -1, i = -1, used = 0;
      ASSERT_EQ(sscanf(l.c_str(), "== %2d-%2d %2d:%2d:%2d [%d][XX]: logger %d line %d%n", &mon, &day, &h, &mi, &sec,
                       &tid, &t, &i, &used),
                8)
          << l;
      ASSERT_EQ(static_cast<size_t>(used), l.size()) << l;
      ASSERT_TRUE(t >= 0 && t < 8) << l;
      EXPECT_GT(i, next[static_cast<size_t>(t)]);
      next[static_cast<size_t>(t)] = i;
      ++lines;
    }
    EXPECT_GT(lines, 0);
    if (round % 2) c.send("exit\r\n");
    ++served;
  }
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_EQ(served, 8);
}

}  // namespace
