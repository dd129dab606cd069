// Where log output goes: the remote console, the TCP console client, or the ring buffer
// and character hook; and the line printers built on it.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "obl/obl.h"
#include "yst/loopbuffer.h"
#include "yst/send_queue.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace ystlog {
namespace {

constexpr int kFormatBuffer = 0xFFFF;
constexpr uint32_t kClientStallMs = 60000;
// What may wait for a client beyond its socket's own buffer; output that does not fit is
// lost rather than waited for.
constexpr size_t kClientQueue = 1 << 20;
// While the console thread runs it sends the client's bytes, woken when some wait, so that
// a logging thread only appends; a logging thread sends itself once this much waits (the
// console thread may be busy running a command).
constexpr size_t kSendAtOnce = 16384;
// The console thread sends in steps of this many bytes, letting go of the client lock
// between them, so that logging threads wait for one step at most.
constexpr size_t kSendStep = 16384;

// Lock discipline (outer to inner): g_outMutex, then g_rxtxMutex, then g_clientMutex or
// g_bufMutex (those two are leaves towards each other). All are recursive because a hook
// or remote function may itself print on the same thread. Nothing that prints is called
// under g_clientMutex or g_bufMutex. The locks live for the process, so printing stays safe
// while the console closes.
std::recursive_mutex g_outMutex;     // g_format and whole lines (head and text)
std::recursive_mutex g_rxtxMutex;    // the remote console's functions
std::recursive_mutex g_clientMutex;  // g_client, g_withheld, g_clientQueue, g_consoleRuns, g_closed,
                                     // g_wakeFd, g_wakePending
std::recursive_mutex g_bufMutex;     // g_ring, g_bufferSize

char g_format[kFormatBuffer];
RemoteLine g_remoteLine = nullptr;
RemoteText g_remoteText = nullptr;
int g_client = -1;
bool g_withheld = false;
yst::SendQueue g_clientQueue(kClientQueue, kClientStallMs);
bool g_consoleRuns = false;
std::vector<int> g_closed;  // dropped sockets the console thread closes
int g_wakeFd = -1;          // eventfd the console thread waits on beside the client's socket
bool g_wakePending = false;
LoopBuffer* g_ring = nullptr;
int g_bufferSize = kDefaultLogBufferSize;
std::atomic<CharHook> g_charHook{nullptr};

void drop_client_locked() {
  if (g_client >= 0) {
    // Raw calls: the socket layer's own close would print, and printing takes this lock's
    // callers' locks in the other order.
    if (g_consoleRuns) {
      ::shutdown(g_client, SHUT_RDWR);
      g_closed.push_back(g_client);
    } else {
      ::close(g_client);
    }
  }
  g_client = -1;
  g_withheld = false;
  g_clientQueue.clear();
}

// One step of sending to the client: true when more waits that the socket would take.
bool pump_client_locked(size_t maxBytes = kSendStep) {
  if (g_client < 0 || g_clientQueue.empty()) return false;
  switch (g_clientQueue.pump(g_client, maxBytes)) {
    case yst::SendQueue::Pump::More:
      return true;
    case yst::SendQueue::Pump::Failed:
      drop_client_locked();
      return false;
    default:
      return false;
  }
}

// Output of a text: to the remote console when one is attached, else character by
// character; `pump` sends what waits for the client at once (a line's head waits for its
// text, so that a line leaves in one send).
void output(const char* text, bool pump) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_rxtxMutex);
    if (g_remoteText) {
      if (g_remoteText(text) != 0) {
        g_remoteText = nullptr;
        g_remoteLine = nullptr;
      }
      return;
    }
  }
  // A text for the client goes into its queue whole (or, when it does not fit, not at all,
  // so that no line reaches the client cut); anything else goes character by character.
  bool toClient = false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
    if (g_client >= 0 && !g_withheld) {
      g_clientQueue.append(text, std::strlen(text));
      if (pump && !g_clientQueue.empty()) {
        if (!g_consoleRuns || g_wakeFd < 0) {
          pump_client_locked(static_cast<size_t>(-1));  // nobody else sends
        } else if (g_clientQueue.size() >= kSendAtOnce) {
          pump_client_locked();
        } else if (!g_wakePending) {
          g_wakePending = true;
          const uint64_t one = 1;
          if (::write(g_wakeFd, &one, sizeof one) != sizeof one) pump_client_locked();
        }
      }
      toClient = true;
    }
  }
  if (!toClient) {
    // What YSTLog_PutChar does for each character without a client, in one step each.
    const size_t n = std::strlen(text);
    {
      std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
      if (g_ring) LoopBuffer_Write(g_ring, text, static_cast<int>(n), 1);
    }
    if (CharHook hook = g_charHook.load())
      for (size_t i = 0; i < n; ++i) hook(text[i]);
  }
  std::fflush(stdout);
}

// Formats into the shared buffer; a text that cannot be expanded whole prints its
// failure line instead (a cut line would lose its line end).
void format_locked(const char* failure, const char* format, va_list args) {
  int n = std::vsnprintf(g_format, sizeof g_format, format, args);
  if (n < 0 || n >= kFormatBuffer) std::snprintf(g_format, sizeof g_format, failure, format);
}

}  // namespace

void set_char_hook(CharHook hook) { g_charHook.store(hook); }

void set_remote(RemoteLine line, RemoteText text) {
  std::lock_guard<std::recursive_mutex> lock(g_rxtxMutex);
  g_remoteLine = line && text ? line : nullptr;
  g_remoteText = line && text ? text : nullptr;
}

bool remote_attached() {
  std::lock_guard<std::recursive_mutex> lock(g_rxtxMutex);
  return g_remoteText != nullptr;
}

bool attach_remote(RemoteLine line, RemoteText text) {
  if (!line || !text) return false;
  std::lock_guard<std::recursive_mutex> lock(g_rxtxMutex);
  if (g_remoteText || client_socket() >= 0) return false;
  g_remoteLine = line;
  g_remoteText = text;
  return true;
}

bool claim_client(int sock) {
  std::lock_guard<std::recursive_mutex> lock(g_rxtxMutex);
  if (g_remoteText) return false;
  set_client(sock, true);
  return true;
}

int remote_line(char* buffer, int size) {
  std::lock_guard<std::recursive_mutex> lock(g_rxtxMutex);
  if (!g_remoteLine) return -2;
  const int r = g_remoteLine(buffer, size);
  if (r == -1) {
    g_remoteLine = nullptr;
    g_remoteText = nullptr;
  }
  return r;
}

void set_client(int sock, bool withheld) {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  g_client = sock;
  g_withheld = withheld;
  g_clientQueue.clear();
}

void set_withheld(bool withheld) {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  g_withheld = withheld;
}

int client_socket() {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  return g_client;
}

void close_client() {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  drop_client_locked();
}

void drop_client_if(int sock) {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  if (sock >= 0 && g_client == sock) drop_client_locked();
}

void admit_client() {
  // Under the output lock no other thread's line can slip in before the ring's content.
  std::lock_guard<std::recursive_mutex> out(g_outMutex);
  set_withheld(false);
  YSTLog_FlushLogBuffer();
}

void pump_client() {
  for (bool more = true; more;) {
    std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
    more = pump_client_locked();
  }
}

bool client_output_waiting() {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  return g_client >= 0 && !g_clientQueue.empty();
}

void set_console_runs(bool on) {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  g_consoleRuns = on;
  if (on && g_wakeFd < 0) g_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // kept for the process
  g_wakePending = false;
}

int wake_fd() {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  return g_wakeFd;
}

void take_wake() {
  {
    std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
    uint64_t count = 0;
    if (g_wakeFd >= 0 && ::read(g_wakeFd, &count, sizeof count) < 0) count = 0;
    g_wakePending = false;
  }
  pump_client();
}

void reap_closed() {
  std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
  for (int s : g_closed) ::close(s);
  g_closed.clear();
}

void print_mem(uint64_t shownAddress, const unsigned char* bytes, int count) {
  // The whole dump is one block of output: other threads' lines wait.
  std::lock_guard<std::recursive_mutex> lock(g_outMutex);
  nprintf("print memery at 0x%016llX(%d):\r\n", static_cast<unsigned long long>(shownAddress), count);
  for (int row = 0; row < count && bytes; row += 16) {
    const int n = count - row < 16 ? count - row : 16;
    nprintf("%08X: ", static_cast<unsigned>(row));
    for (int i = 0; i < n; ++i) nprintf("%02X ", bytes[row + i]);
    nprintf("  ");
    for (int i = 0; i < n; ++i) nprintf("%c", bytes[row + i]);
    nprintf("\r\n");
  }
}

void enable_buffer(bool on) {
  int size;
  {
    std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
    size = g_bufferSize;
  }
  // Made outside the buffer lock: a failure prints, and printing may need that lock.
  LoopBuffer* fresh = on ? LoopBuffer_Create(size) : nullptr;
  LoopBuffer* old;
  {
    std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
    old = g_ring;
    g_ring = fresh;
  }
  LoopBuffer_Delete(old);
}

bool set_buffer_size_kib(int kib) {
  if (kib <= 0 || kib > INT_MAX / 1024) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
    g_bufferSize = kib * 1024;
  }
  enable_buffer(true);
  return true;
}

int buffer_size() {
  std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
  return g_bufferSize;
}

void free_buffer() { enable_buffer(false); }

}  // namespace ystlog

using namespace ystlog;

extern "C" {

void YSTLog_PutChar(char c) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_clientMutex);
    if (g_client >= 0 && !g_withheld) {
      g_clientQueue.append(&c, 1);  // a byte that does not fit is lost
      return;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
    if (g_ring) LoopBuffer_Write(g_ring, &c, 1, 1);
  }
  if (CharHook hook = g_charHook.load()) hook(c);
}

int xlvprintf(const char* format, va_list args, const char* level) {
  if (!format) return 0;
  if (!thread_allowed(OBL_GetCurrentThreadId())) return 0;
  std::lock_guard<std::recursive_mutex> lock(g_outMutex);
  struct tm t {};
  OBL_LocalTime(&t);
  char head[128];
  if (level) {
    std::snprintf(head, sizeof head, "== %02d-%02d %02d:%02d:%02d [%5d][%s]: ", t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, OBL_GetCurrentThreadId(), level);
  } else {
    std::snprintf(head, sizeof head, "== %02d-%02d %02d:%02d:%02d [%5d]", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec, OBL_GetCurrentThreadId());
  }
  output(head, false);
  format_locked("xlvprintf failed: %s.\r\n", format, args);
  output(g_format, true);
  return 0;
}

int xlprintf(const char* level, const char* format, ...) {
  if (!level_on(level)) return 0;
  va_list args;
  va_start(args, format);
  xlvprintf(format, args, level);
  va_end(args);
  return 0;
}

int xvprintf(const char* format, va_list args) {
  if (!level_on("XX")) return 0;
  return xlvprintf(format, args, "XX");
}

int xprintf(const char* format, ...) {
  if (!level_on("XX")) return 0;
  va_list args;
  va_start(args, format);
  xlvprintf(format, args, "XX");
  va_end(args);
  return 0;
}

int nprintf(const char* format, ...) {
  if (!format) return 0;
  std::lock_guard<std::recursive_mutex> lock(g_outMutex);
  va_list args;
  va_start(args, format);
  format_locked("nprintf failed: %s.\r\n", format, args);
  va_end(args);
  output(g_format, true);
  return 0;
}

void YSTLog_PrintMem(const void* address, int count) {
  print_mem(reinterpret_cast<uintptr_t>(address), static_cast<const unsigned char*>(address), count);
}

void YSTLog_FlushLogBuffer(void) {
  static char chunk[65535];
  std::lock_guard<std::recursive_mutex> out(g_outMutex);
  int n = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(g_bufMutex);
    if (g_ring) n = LoopBuffer_Read(g_ring, chunk, sizeof chunk);
  }
  for (int i = 0; i < n; ++i) YSTLog_PutChar(chunk[i]);
  pump_client();
}

}  // extern "C"
