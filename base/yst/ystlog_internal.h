// Internals of the log system shared with the log console; not exported.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ystlog {

// ---- level switches, custom levels, thread filter (ystlog_levels.cpp) ----
enum class Switch { LogEnabled, XX, IM, EX, CR, UC };
void set_switch(Switch s, int on);
int get_switch(Switch s);
// Whether a line of this level prints now (log enabled and level on).
bool level_on(const char* level);

struct FixedLevel {
  const char* name;  // name in lines: "XX", ...
  const char* memo;  // shown by the console's "listalllevel"
  const char* key;   // console key: "xx", ...
  Switch sw;
};
const std::vector<FixedLevel>& fixed_levels();

bool custom_enabled(const char* name);
// Disables a custom level in the enabled set; false when it was not enabled.
bool disable_custom(const char* name);
void disable_all_custom();
// (slot, name) of each enabled custom level, in slot order.
std::vector<std::pair<int, std::string>> enabled_custom();
// (name, memo) of each registered custom level, in registration order.
std::vector<std::pair<std::string, std::string>> registered_custom();

inline constexpr int kMaxThreads = 16;
enum class ThreadAdd { Added, Full, Exists };
ThreadAdd enable_thread(int id);
void clear_threads();
std::vector<int> enabled_threads();
bool thread_allowed(int id);

// ---- outputs (ystlog_output.cpp) ----
using CharHook = void (*)(char c);
using RemoteLine = int (*)(char* buffer, int size);
using RemoteText = int (*)(const char* text);

void set_char_hook(CharHook hook);
// Attaches (both non-null) or detaches the remote console's functions.
void set_remote(RemoteLine line, RemoteText text);
bool remote_attached();
// Attaches unless a console client is connected or a remote is attached.
bool attach_remote(RemoteLine line, RemoteText text);
// The remote's line function, called under the rx/tx lock: its answer (-1 detached the
// remote), or -2 when none is attached.
int remote_line(char* buffer, int size);

// Takes a new TCP client, withheld, unless a remote console is attached (false).
bool claim_client(int sock);
// The TCP console client (-1 = none) and whether log output is withheld from it.
void set_client(int sock, bool withheld);
void set_withheld(bool withheld);
int client_socket();
void close_client();
// Drops the client only while it is still `sock` (another thread may have dropped it).
void drop_client_if(int sock);
// Ends the withholding and sends the log ring buffer first, before any other output.
void admit_client();
// Sends what waits for the client without blocking; a client whose socket failed or took
// nothing for 60 s is dropped.
void pump_client();
bool client_output_waiting();
// While the console thread runs (on): it may be reading the client's socket, so a socket
// dropped by another thread is only shut down, and closed by the console thread
// (reap_closed), so that its number is never reused under the reader; and it sends the
// client's bytes, woken through wake_fd() (take_wake clears the wake-up and sends).
void set_console_runs(bool on);
void reap_closed();
int wake_fd();
void take_wake();
// The dump of YSTLog_PrintMem over bytes already copied, titled with the address shown.
void print_mem(uint64_t shownAddress, const unsigned char* bytes, int count);

inline constexpr int kDefaultLogBufferSize = 32768;
// Creates (on) or frees (off) the log ring buffer at the current log-buffer size.
void enable_buffer(bool on);
// Sets the log-buffer size in KiB and recreates the ring; false for a size out of range.
bool set_buffer_size_kib(int kib);
int buffer_size();
void free_buffer();

}  // namespace ystlog

// ---- the console's commands (ystlog_commands.cpp) ----
namespace ystlog {

inline constexpr const char* kYstVersion = "v2.2020.3.6";

// What a command needs to know of where it was typed.
struct CommandContext {
  int sock = -1;  // the TCP client's socket; -1 for the remote or local console
  int (*onCommand)(const char* command, const char* param) = nullptr;
  int (*onHelp)(const char* target) = nullptr;
  uint32_t openTick = 0;  // tick of YSTLog_Open, for "now"
};

// The greeting (its line and the output of "now"), as text and printed.
std::string greeting(const CommandContext& ctx);
void greet(const CommandContext& ctx);
// Runs one command line (its line end already removed).
void run_command_line(const std::string& line, const CommandContext& ctx);

}  // namespace ystlog
