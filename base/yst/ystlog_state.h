// The log system's one state object: its level switches, where output goes, and the
// console's settings and thread. The C interface has no handle, so every function reaches
// it through log_console(); tests put a fresh one in place.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "obl/obl.h"
#include "yst/loopbuffer.h"
#include "yst/send_queue.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace ystlog {

inline constexpr int kFormatBuffer = 0xFFFF;
inline constexpr uint32_t kClientStallMs = 60000;
// What may wait for a client beyond its socket's own buffer; output that does not fit is
// lost rather than waited for.
inline constexpr size_t kClientQueue = 1 << 20;
inline constexpr size_t kEnabledSlots = 16;

struct LoopBufferDelete {
  void operator()(LoopBuffer* ring) const { LoopBuffer_Delete(ring); }
};

// Level switches, custom levels and the thread filter (ystlog_levels.cpp).
struct LevelState {
  struct Slot {
    bool used = false;
    std::string name;
  };
  // All 1 at first: every fixed level prints until the console says otherwise.
  std::atomic<int> switches[6] = {1, 1, 1, 1, 1, 1};
  std::mutex enableMutex;  // registry, enabled, threads
  std::vector<std::pair<std::string, std::string>> registry;
  std::array<Slot, kEnabledSlots> enabled;
  std::vector<int> threads;
  // Written under enableMutex with what they summarise, read without it: a log call whose
  // level no one enabled, on a process without a thread filter, takes no lock.
  std::atomic<int> enabledCount{0};
  std::atomic<bool> threadFilter{false};
};

// Where output goes (ystlog_output.cpp).
struct OutputState {
  OutputState() = default;
  ~OutputState();
  OutputState(const OutputState&) = delete;
  OutputState& operator=(const OutputState&) = delete;

  // All recursive: a hook or remote function may itself print on the same thread.
  std::recursive_mutex outMutex;     // format, and whole lines (head and text)
  std::recursive_mutex rxtxMutex;    // remoteLine, remoteText
  std::recursive_mutex clientMutex;  // client .. wakePending
  std::recursive_mutex bufMutex;     // ring, bufferSize

  char format[kFormatBuffer] = {};
  char flushChunk[65535] = {};  // under outMutex
  RemoteLine remoteLine = nullptr;
  RemoteText remoteText = nullptr;
  int client = -1;
  bool withheld = false;
  yst::SendQueue clientQueue{kClientQueue, kClientStallMs};
  bool consoleRuns = false;
  std::vector<int> closed;  // dropped sockets the console thread closes
  int wakeFd = -1;          // eventfd the console thread waits on beside the client's socket
  bool wakePending = false;
  std::unique_ptr<LoopBuffer, LoopBufferDelete> ring;
  int bufferSize = kDefaultLogBufferSize;
  std::atomic<CharHook> charHook{nullptr};
};

struct ThreadDelete {
  void operator()(OBLThread* thread) const { OBLThread_Join(thread); }
};
struct SemDelete {
  void operator()(OBLSem* sem) const { OBLSem_Delete(sem); }
};

// The console's settings, its thread and hooks (ystlog_console.cpp).
struct ConsoleState {
  std::mutex settingsMutex;  // password, hasPassword, listenAddr
  std::array<char, 8> password{};
  bool hasPassword = false;
  uint32_t listenAddr = htonl(INADDR_ANY);

  std::mutex openMutex;  // serialises YSTLog_Open and YSTLog_Close; thread, endSem
  std::unique_ptr<OBLSem, SemDelete> endSem;
  std::unique_ptr<OBLThread, ThreadDelete> thread;  // joined before endSem goes

  // The console thread reads only these.
  std::atomic<bool> running{false};
  std::atomic<int> listen{-1};
  std::atomic<bool> remoteNew{false};
  std::atomic<uint32_t> openTick{0};
  std::atomic<YSTLog_GetCharFun> getChar{nullptr};
  std::atomic<YSTLog_OnCommandFun> onCommand{nullptr};
  std::atomic<YSTLog_OnHelpFun> onHelp{nullptr};
};

// Lock order, outer to inner: console.openMutex, output.outMutex, output.rxtxMutex, then
// output.clientMutex or output.bufMutex (leaves towards each other). console.settingsMutex
// and levels.enableMutex are leaves: nothing prints or takes another lock under them, nor
// under clientMutex or bufMutex.
class LogConsole {
 public:
  LevelState levels;
  OutputState output;
  ConsoleState console;
};

// The console in use (lifetime::ProcessState): the process's own, which lives for the process
// so that printing stays safe while it closes and during exit, or the one a test put in place.
LogConsole& log_console();
// Puts `fresh` in place (nullptr: the process's own again): only while the console is closed
// and no thread logs.
void use_log_console(LogConsole* fresh);

}  // namespace ystlog
