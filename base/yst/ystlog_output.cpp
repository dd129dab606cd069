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
#include "ystlog_state.h"

namespace ystlog {
namespace {

// While the console thread runs it sends the client's bytes, woken when some wait, so that
// a logging thread only appends; a logging thread sends itself once this much waits (the
// console thread may be busy running a command).
constexpr size_t kSendAtOnce = 16384;
// The console thread sends in steps of this many bytes, letting go of the client lock
// between them, so that logging threads wait for one step at most.
constexpr size_t kSendStep = 16384;

OutputState& out() { return log_console().output; }

void drop_client_locked() {
  OutputState& o = out();
  if (o.client >= 0) {
    // Raw calls: the socket layer's own close would print, and printing takes this lock's
    // callers' locks in the other order.
    if (o.consoleRuns) {
      ::shutdown(o.client, SHUT_RDWR);
      o.closed.push_back(o.client);
    } else {
      ::close(o.client);
    }
  }
  o.client = -1;
  o.withheld = false;
  o.clientQueue.clear();
}

// One step of sending to the client: true when more waits that the socket would take.
bool pump_client_locked(size_t maxBytes = kSendStep) {
  OutputState& o = out();
  if (o.client < 0 || o.clientQueue.empty()) return false;
  switch (o.clientQueue.pump(o.client, maxBytes)) {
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
  OutputState& o = out();
  {
    std::lock_guard<std::recursive_mutex> lock(o.rxtxMutex);
    if (o.remoteText) {
      if (o.remoteText(text) != 0) {
        o.remoteText = nullptr;
        o.remoteLine = nullptr;
      }
      return;
    }
  }
  // A text for the client goes into its queue whole (or, when it does not fit, not at all,
  // so that no line reaches the client cut); anything else goes character by character.
  bool toClient = false;
  {
    std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
    if (o.client >= 0 && !o.withheld) {
      o.clientQueue.append(text, std::strlen(text));
      if (pump && !o.clientQueue.empty()) {
        if (!o.consoleRuns || o.wakeFd < 0) {
          pump_client_locked(static_cast<size_t>(-1));  // nobody else sends
        } else if (o.clientQueue.size() >= kSendAtOnce) {
          pump_client_locked();
        } else if (!o.wakePending) {
          o.wakePending = true;
          const uint64_t one = 1;
          if (::write(o.wakeFd, &one, sizeof one) != sizeof one) pump_client_locked();
        }
      }
      toClient = true;
    }
  }
  if (!toClient) {
    // What YSTLog_PutChar does for each character without a client, in one step each.
    const size_t n = std::strlen(text);
    {
      std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
      if (o.ring) LoopBuffer_Write(o.ring.get(), text, static_cast<int>(n), 1);
    }
    if (CharHook hook = o.charHook.load())
      for (size_t i = 0; i < n; ++i) hook(text[i]);
  }
  std::fflush(stdout);
}

// Formats into the shared buffer; a text that cannot be expanded whole prints its
// failure line instead (a cut line would lose its line end).
void format_locked(const char* failure, const char* format, va_list args) {
  OutputState& o = out();
  int n = std::vsnprintf(o.format, sizeof o.format, format, args);
  if (n < 0 || n >= kFormatBuffer) std::snprintf(o.format, sizeof o.format, failure, format);
}

}  // namespace

OutputState::~OutputState() {
  if (client >= 0) ::close(client);
  for (int s : closed) ::close(s);
  if (wakeFd >= 0) ::close(wakeFd);
}

void set_char_hook(CharHook hook) { out().charHook.store(hook); }

void set_remote(RemoteLine line, RemoteText text) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.rxtxMutex);
  o.remoteLine = line && text ? line : nullptr;
  o.remoteText = line && text ? text : nullptr;
}

bool remote_attached() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.rxtxMutex);
  return o.remoteText != nullptr;
}

bool attach_remote(RemoteLine line, RemoteText text) {
  OutputState& o = out();
  if (!line || !text) return false;
  std::lock_guard<std::recursive_mutex> lock(o.rxtxMutex);
  if (o.remoteText || client_socket() >= 0) return false;
  o.remoteLine = line;
  o.remoteText = text;
  return true;
}

bool claim_client(int sock) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.rxtxMutex);
  if (o.remoteText) return false;
  set_client(sock, true);
  return true;
}

int remote_line(char* buffer, int size) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.rxtxMutex);
  if (!o.remoteLine) return -2;
  const int r = o.remoteLine(buffer, size);
  if (r == -1) {
    o.remoteLine = nullptr;
    o.remoteText = nullptr;
  }
  return r;
}

void set_client(int sock, bool withheld) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  o.client = sock;
  o.withheld = withheld;
  o.clientQueue.clear();
}

void set_withheld(bool withheld) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  o.withheld = withheld;
}

int client_socket() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  return o.client;
}

void close_client() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  drop_client_locked();
}

void drop_client_if(int sock) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  if (sock >= 0 && o.client == sock) drop_client_locked();
}

void admit_client() {
  OutputState& o = out();
  // Under the output lock no other thread's line can slip in before the ring's content.
  std::lock_guard<std::recursive_mutex> lines(o.outMutex);
  set_withheld(false);
  YSTLog_FlushLogBuffer();
}

void pump_client() {
  OutputState& o = out();
  for (bool more = true; more;) {
    std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
    more = pump_client_locked();
  }
}

bool client_output_waiting() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  return o.client >= 0 && !o.clientQueue.empty();
}

void set_console_runs(bool on) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  o.consoleRuns = on;
  if (on && o.wakeFd < 0) o.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // kept while the console lives
  o.wakePending = false;
}

int wake_fd() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  return o.wakeFd;
}

void take_wake() {
  OutputState& o = out();
  {
    std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
    uint64_t count = 0;
    if (o.wakeFd >= 0 && ::read(o.wakeFd, &count, sizeof count) < 0) count = 0;
    o.wakePending = false;
  }
  pump_client();
}

void reap_closed() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
  for (int s : o.closed) ::close(s);
  o.closed.clear();
}

void print_mem(uint64_t shownAddress, const unsigned char* bytes, int count) {
  OutputState& o = out();
  // The whole dump is one block of output: other threads' lines wait.
  std::lock_guard<std::recursive_mutex> lock(o.outMutex);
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
  OutputState& o = out();
  int size;
  {
    std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
    size = o.bufferSize;
  }
  // Made outside the buffer lock: a failure prints, and printing may need that lock.
  std::unique_ptr<LoopBuffer, LoopBufferDelete> fresh(on ? LoopBuffer_Create(size) : nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
    o.ring.swap(fresh);
  }
  // The old ring goes here, outside the lock.
}

bool set_buffer_size_kib(int kib) {
  OutputState& o = out();
  if (kib <= 0 || kib > INT_MAX / 1024) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
    o.bufferSize = kib * 1024;
  }
  enable_buffer(true);
  return true;
}

int buffer_size() {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
  return o.bufferSize;
}

void free_buffer() { enable_buffer(false); }

}  // namespace ystlog

using namespace ystlog;

extern "C" {

void YSTLog_PutChar(char c) {
  OutputState& o = out();
  {
    std::lock_guard<std::recursive_mutex> lock(o.clientMutex);
    if (o.client >= 0 && !o.withheld) {
      o.clientQueue.append(&c, 1);  // a byte that does not fit is lost
      return;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
    if (o.ring) LoopBuffer_Write(o.ring.get(), &c, 1, 1);
  }
  if (CharHook hook = o.charHook.load()) hook(c);
}

int xlvprintf(const char* format, va_list args, const char* level) {
  OutputState& o = out();
  if (!format) return 0;
  const int tid = OBL_GetCurrentThreadId();
  if (!thread_allowed(tid)) return 0;
  std::lock_guard<std::recursive_mutex> lock(o.outMutex);
  struct tm t {};
  OBL_LocalTime(&t);
  char head[128];
  if (level) {
    std::snprintf(head, sizeof head, "== %02d-%02d %02d:%02d:%02d [%5d][%s]: ", t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, tid, level);
  } else {
    std::snprintf(head, sizeof head, "== %02d-%02d %02d:%02d:%02d [%5d]", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec, tid);
  }
  output(head, false);
  format_locked("xlvprintf failed: %s.\r\n", format, args);
  output(o.format, true);
  return 0;
}

int YSTLog_IsLevelOn(const char* level) { return level_on(level) && thread_allowed(OBL_GetCurrentThreadId()) ? 1 : 0; }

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
  OutputState& o = out();
  if (!format) return 0;
  std::lock_guard<std::recursive_mutex> lock(o.outMutex);
  va_list args;
  va_start(args, format);
  format_locked("nprintf failed: %s.\r\n", format, args);
  va_end(args);
  output(o.format, true);
  return 0;
}

void YSTLog_PrintMem(const void* address, int count) {
  print_mem(reinterpret_cast<uintptr_t>(address), static_cast<const unsigned char*>(address), count);
}

void YSTLog_FlushLogBuffer(void) {
  OutputState& o = out();
  std::lock_guard<std::recursive_mutex> lines(o.outMutex);
  int n = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(o.bufMutex);
    if (o.ring) n = LoopBuffer_Read(o.ring.get(), o.flushChunk, sizeof o.flushChunk);
  }
  for (int i = 0; i < n; ++i) YSTLog_PutChar(o.flushChunk[i]);
  pump_client();
}

}  // extern "C"
