// Internals of the log system shared with the log console; not exported.
#pragma once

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
// The TCP console client (-1 = none) and whether log output is withheld from it.
void set_client(int sock, bool withheld);
void set_withheld(bool withheld);
int client_socket();
void close_client();
void set_closing(bool closing);

inline constexpr int kDefaultLogBufferSize = 32768;
// Creates (on) or frees (off) the log ring buffer at the current log-buffer size.
void enable_buffer(bool on);
// Sets the log-buffer size in KiB and recreates the ring; false for a size out of range.
bool set_buffer_size_kib(int kib);
int buffer_size();
void free_buffer();

}  // namespace ystlog
