// The log console: its thread, the one TCP client (greeting, password, command lines), the
// local character hooks and the remote console.
//
// Threads: YSTLog_Open and YSTLog_Close run on the caller's thread; everything else here
// runs on the console thread, which alone reads the client's socket and runs commands. Any
// thread prints to the client meanwhile (ystlog_output.cpp), never waiting for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"
#include "ystlog_gate.h"
#include "ystlog_internal.h"
#include "ystlog_state.h"

namespace ystlog {
namespace {

constexpr int kPasswordLen = PasswordGate::kPasswordLen;
constexpr int kLineSize = 1024;
constexpr uint32_t kIdleMs = 600000;
constexpr uint32_t kPassMs = 2;
// How long a pass without a client waits for the listener or a client at the door: the
// local keys are read between two waits.
constexpr int kDoorWaitMs = 50;

ConsoleState& control() { return log_console().console; }

// Throws away what the client sent and nobody will read: a socket closed with input unread
// ends in a reset, and the reset loses what is still on its way to the client, its last
// answer among it. Bounded, so that a client that keeps sending cannot hold the console.
void discard_input(int sock) {
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Every byte is compared, whatever the first difference, so the time taken tells nothing.
bool password_matches(const char* got) {
  ConsoleState& c = control();
  std::lock_guard<std::mutex> lock(c.settingsMutex);
  unsigned diff = c.hasPassword ? 0u : 1u;
  for (int i = 0; i < kPasswordLen; ++i) diff |= static_cast<unsigned char>(got[i] ^ c.password[i]);
  return diff == 0;
}

// The console thread's own state: the line being typed and the client's last byte.
class Console {
 public:
  Console() : gate_(password_matches, [this](int sock) { return greeting(context(sock)); }) {}

  // One pass; true when it only sent waiting output (the next pass follows at once).
  bool pass() {
    ConsoleState& c = control();
    woken_ = false;
    if (remote_attached()) {
      gate_.close_all();
      serve_remote();
      return false;
    }
    int sock = client_socket();
    const int listen = c.listen.load();
    if (sock < 0 && listen >= 0) {
      const int s = gate_.step(listen, kDoorWaitMs);
      if (s >= 0) admit(s);
      sock = client_socket();
    }
    if (sock >= 0) {
      read_client(sock);
    } else {
      read_local();
    }
    return woken_;
  }

 private:
  CommandContext context(int sock) const {
    ConsoleState& c = control();
    CommandContext ctx;
    ctx.sock = sock;
    ctx.onCommand = c.onCommand.load();
    ctx.onHelp = c.onHelp.load();
    ctx.openTick = c.openTick.load();
    return ctx;
  }

  void run(const std::string& line, int sock) { run_command_line(line, context(sock)); }

  void prompt() { nprintf("YST:>"); }

  void serve_remote() {
    ConsoleState& c = control();
    if (c.remoteNew.exchange(false)) {
      greet(context(-1));
      run("ver", -1);
      run("tcs", -1);
      prompt();
    }
    char buf[kLineSize];
    buf[0] = 0;
    if (remote_line(buf, sizeof buf) != 0) return;
    std::string line(buf, strnlen(buf, sizeof buf));
    // Its CR LF goes; a line too short to carry one is no command.
    if (line.size() < 2) return;
    line.resize(line.size() - 2);
    run(line, -1);
    prompt();
  }

  // A client that gave the right password at the door: the log ring buffer first, then
  // everything. The others at the door go; they may come back once this one has left.
  void admit(int s) {
    gate_.close_all();
    if (!claim_client(s)) {
      OBL_CloseSocket(s);
      return;
    }
    // TCP_NODELAY stays on (the socket layer sets it): output leaves in batches, and
    // Nagle's wait for the client's delayed acknowledgement held a batch's tail up to 40 ms.
    OBL_SetNonBlock(s, 0);
    admit_client();
    fill_ = 0;
    lastByte_ = OBL_GetTickCount();
    run("ver", s);
    run("tcs", s);
    prompt();
  }

  // Waits up to 1 s for one byte of the client, sending what waits for it meanwhile (woken
  // when logging threads queue more, or when its socket takes more).
  void read_client(int sock) {
    pollfd p[2] = {{sock, static_cast<short>(POLLIN | (client_output_waiting() ? POLLOUT : 0)), 0},
                   {wake_fd(), POLLIN, 0}};
    const int r = poll(p, 2, 1000);
    if (r < 0 && errno == EINTR) return;
    if (r > 0 && (p[1].revents & POLLIN)) {
      take_wake();
      woken_ = true;
    }
    const bool input = r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    if (!input) {
      if (r > 0 && (p[0].revents & POLLOUT)) pump_client();
      if (static_cast<uint32_t>(OBL_GetTickCount() - lastByte_) >= kIdleMs) {
        xprintf("yst log tcp recv time out.\r\n");
        pump_client();
        drop_client_if(sock);
      }
      return;
    }
    char c = 0;
    const ssize_t n = recv(sock, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n != 1) {
      xprintf("yst log tcp recv single char nonblock failed.\r\n");
      drop_client_if(sock);
      return;
    }
    lastByte_ = OBL_GetTickCount();
    // The rest of what the client sent, up to a line's end, is taken in the same pass: a
    // line typed or pasted at once is echoed at once, not a character a pass with other
    // threads' lines in between.
    for (bool done = take(c, sock); !done && client_socket() == sock;) {
      if (recv(sock, &c, 1, MSG_DONTWAIT) != 1) break;
      done = take(c, sock);
    }
  }

  // Characters of the local input hook until it has none or a line is complete.
  void read_local() {
    ConsoleState& c = control();
    const YSTLog_GetCharFun get = c.getChar.load();
    if (!get) return;
    while (c.running.load()) {
      const int c = get();
      if (c < 0 || c == 0xFF) return;
      if (take(static_cast<char>(c), -1)) return;
    }
  }

  // One typed character: echoed, edited into the line; true when it completed a line.
  bool take(char c, int sock) {
    if (c == '\b') {
      if (fill_ > 0) {
        --fill_;
        echo("\b \b");
      }
      return false;
    }
    const char one[2] = {c, 0};
    echo(one);
    line_[fill_++] = c;
    // CR LF ends a line; so does a bare LF, which is what a terminal's Enter sends.
    if (c == '\n') {
      const int keep = fill_ >= 2 && line_[fill_ - 2] == '\r' ? fill_ - 2 : fill_ - 1;
      const std::string line(line_, static_cast<size_t>(keep));
      fill_ = 0;
      run(line, sock);
      if (sock < 0 || client_socket() == sock) prompt();
      return true;
    }
    if (fill_ >= kLineSize - 1) {
      xprintf("yst log recv command overflow.\r\n");
      fill_ = 0;
      if (sock >= 0) {
        pump_client();
        discard_input(sock);
        drop_client_if(sock);
      }
      return true;
    }
    return false;
  }

  void echo(const char* text) {
    for (const char* p = text; *p; ++p) YSTLog_PutChar(*p);
    pump_client();
    std::fflush(stdout);
  }

  PasswordGate gate_;
  bool woken_ = false;
  char line_[kLineSize] = {};
  int fill_ = 0;
  uint32_t lastByte_ = 0;
};

void console_thread(void* param) {
  ConsoleState& c = control();
  auto* sem = static_cast<OBLSem*>(param);
  {
    Console console;
    while (c.running.load()) {
      const bool woken = console.pass();
      reap_closed();
      pump_client();
      // A pass that only sent output waits in its next poll, not in a sleep: the next lines
      // leave as soon as they are queued.
      if (!woken) OBL_Sleep(kPassMs);
    }
  }
  OBLSem_Post(sem);
}

}  // namespace
}  // namespace ystlog

using namespace ystlog;

extern "C" {

int YSTLog_SetPassword(const char* password) {
  ConsoleState& c = control();
  std::lock_guard<std::mutex> lock(c.settingsMutex);
  c.password.fill(0);
  c.hasPassword = password && std::strlen(password) == kPasswordLen;
  if (c.hasPassword) std::memcpy(c.password.data(), password, kPasswordLen);
  return c.hasPassword ? 1 : 0;
}

int YSTLog_SetListenAddr(const char* address) {
  ConsoleState& c = control();
  uint32_t addr = htonl(INADDR_ANY);
  if (address && *address) {
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) != 1) return 0;
    addr = a.s_addr;
  }
  std::lock_guard<std::mutex> lock(c.settingsMutex);
  c.listenAddr = addr;
  return 1;
}

int YSTLog_Open(unsigned short port, YSTLog_GetCharFun getChar, YSTLog_PutCharFun putChar,
                YSTLog_OnCommandFun onCommand, YSTLog_OnHelpFun onHelp) {
  ConsoleState& c = control();
  std::lock_guard<std::mutex> lock(c.openMutex);
  if (c.thread) {
    xprintf("yst log open already.\r\n");
    return 0;
  }
  // The hooks first: what the opening logs goes through them already.
  set_char_hook(putChar);
  c.getChar.store(getChar);
  c.onCommand.store(onCommand);
  c.onHelp.store(onHelp);
  const auto undo_hooks = [&c] {
    set_char_hook(nullptr);
    c.getChar.store(nullptr);
    c.onCommand.store(nullptr);
    c.onHelp.store(nullptr);
  };
  bool hasPassword;
  uint32_t listenAddr;
  {
    std::lock_guard<std::mutex> s(c.settingsMutex);
    hasPassword = c.hasPassword;
    listenAddr = c.listenAddr;
  }
  int listen = -1;
  if (port != 0 && !hasPassword) {
    // A console nobody set a password for stays closed to the network.
    xprintf("yst log open no console password set: no listener on port %d.\r\n", port);
  } else if (port != 0) {
    // Clients wait at the door (ystlog_gate.h), not in the backlog: a short one suffices.
    listen = OBL_TCPListenAddr(listenAddr, port, 8);
    if (listen < 0) {
      xprintf("yst log open tcp listen failed.\r\n");
      undo_hooks();
      return 0;
    }
    // The door accepts only what the listener reports; a client gone in between must not
    // leave the console thread waiting in accept.
    OBL_SetNonBlock(listen, 1);
  }
  c.endSem.reset(OBLSem_Create(0));
  if (!c.endSem) {
    xprintf("yst log open OBLSem_Create failed.\r\n");
    if (listen >= 0) OBL_CloseSocket(listen);
    undo_hooks();
    return 0;
  }
  c.listen.store(listen);
  c.openTick.store(OBL_GetTickCount());
  set_console_runs(true);
  c.running.store(true);
  c.thread.reset(OBLThread_Create(0, console_thread, c.endSem.get()));
  if (!c.thread) {
    xprintf("yst log open create thread failed.\r\n");
    c.running.store(false);
    set_console_runs(false);
    undo_hooks();
    c.listen.store(-1);
    if (listen >= 0) OBL_CloseSocket(listen);
    c.endSem.reset();
    return 0;
  }
  return 1;
}

void YSTLog_Close(void) {
  ConsoleState& c = control();
  std::lock_guard<std::mutex> lock(c.openMutex);
  const bool wasOpen = c.thread != nullptr;
  c.running.store(false);
  close_client();
  set_remote(nullptr, nullptr);
  const int listen = c.listen.exchange(-1);
  // Wakes a console thread waiting for a client.
  if (listen >= 0) shutdown(listen, SHUT_RDWR);
  if (c.thread) {
    OBLSem_Pend(c.endSem.get());
    c.thread.reset();  // joins
    c.endSem.reset();
  }
  if (listen >= 0) OBL_CloseSocket(listen);
  set_console_runs(false);
  reap_closed();
  close_client();
  if (wasOpen) {
    set_char_hook(nullptr);
    c.getChar.store(nullptr);
    c.onCommand.store(nullptr);
    c.onHelp.store(nullptr);
  }
  c.remoteNew.store(false);
  free_buffer();
}

int YSTLog_AttachRemote(YSTLog_RemoteLineFun line, YSTLog_RemoteTextFun text) {
  ConsoleState& c = control();
  if (!attach_remote(line, text)) return 0;
  c.remoteNew.store(true);
  return 1;
}

void YSTLog_CloseClient(void) { close_client(); }

}  // extern "C"
