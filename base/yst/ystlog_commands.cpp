// The log console's commands: the table of names and aliases, their answers and the help
// texts. Everything is printed through nprintf (no head, no level filter).
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace ystlog {
namespace {

// "mem" shows at most this many bytes.
constexpr int kMemMax = 4096;

// Splits on spaces and tabs only, and runs of them count as one separator. For example " sl  im 1"
// gives {"sl", "im", "1"}, while blank or empty text gives no words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    const size_t end = text.find_first_of(" \t", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // When no separator follows the last word, end is npos, which exceeds any size and ends the
    // loop.
    at = end;
  }
  return out;
}

// Text that is not a number gives 0, and "12x" gives 12. The commands read 0 as off, or as thread
// 0.
int number(const std::string& text) { return std::atoi(text.c_str()); }

// Every help table ends with a null pointer. Each line carries its own line ending and is passed
// as a "%s" argument, so a '%' in the text is printed as it is.
void print_lines(const char* const* lines) {
  for (; *lines; ++lines) nprintf("%s", *lines);
}

const char* const kGeneralHelp[] = {"supportted command:\r\n",
                                    "    help(h):         print this message.\r\n",
                                    "    exit(e):         exit log system.\r\n",
                                    "    setlevel(sl):    set log level, enter 'help setlevel(sl) for detail.\r\n",
                                    "    listlevel(lsl):  list current log level.\r\n",
                                    "    listalllevel(lsal):  list all registered log level.\r\n",
                                    "    enablethread(et):enable thread log, enter 'help mem(m) for detail.\r\n",
                                    "    listenablethread(let): list log enable thread.\r\n",
                                    "    enablelog(el):   enable log.\r\n",
                                    "    now(n):          print now and system running time.\r\n",
                                    "    tcs(t):          print thread call stack.\r\n",
                                    "    mem(m):          print memory, enter 'help mem(m) for detail.\r\n",
                                    "    memrate(mr):     print used memory rate.\r\n",
                                    "    cpurate(ur):     print used cpu rate.\r\n",
                                    "    printproccpu(ppu):   print proc used cpu rate.\r\n",
                                    "    printthreadcpu(ptu): print thread used cpu rate.\r\n",
                                    "    enablelogbuffer(elb): enable log buffer.\r\n",
                                    "    setlogbuffersize(slbs): set log buffer size.\r\n",
                                    nullptr};

const char* const kSetLevelHelp[] = {
    "[syntax]:   setlevel(sl) [level] [on/off]\r\n",
    "[function]: set log output level.\r\n",
    "[param]:\r\n",
    "    [level]: log level. 'null' to switch off all log(include custom log), [on/off] must be null.\r\n",
    "           now supportted level is following:\r\n",
    "               df    set all level to default, [on/off] no care.\r\n",
    "               xx    normal log. default on.\r\n",
    "               im    impossible log. default on.\r\n",
    "               ex    except log. default on.\r\n",
    "               cr    critical flow log. default on.\r\n",
    "               uc    user operate log, include net command. default on.\r\n",
    "           we cann't list other custom levels here, default off.\r\n",
    "               ...\r\n",
    "    [on/off]: log switch. 1 to switch on log of [level], else switch off.\r\n",
    "[example]:\r\n",
    "    sl        ->switch off all log.\r\n",
    "    sl df     ->set all level to default.\r\n",
    "    sl im 1   ->switch im log on.\r\n",
    "    sl cr 0   ->switch cr log off.\r\n",
    nullptr};

const char* const kEnableThreadHelp[] = {"[syntax]:   enablethread(et) [thread id]\r\n",
                                         "[function]: enable certain thread's log, other's off.\r\n",
                                         "[param]:\r\n",
                                         "    [thread id]: thread id, no this means all thread log enable.\r\n",
                                         "[example]:\r\n",
                                         "    et 234     ->enable thread 234's log.\r\n",
                                         "    et         ->enable all thread's log.\r\n",
                                         nullptr};

const char* const kMemHelp[] = {"[syntax]:   mem(m) <addr> <len>\r\n",
                                "[function]: print memory.\r\n",
                                "[param]:\r\n",
                                "    <addr>: memory base address, prefix by '0x', in hex.\r\n",
                                "    <len>: length of bytes to print.\r\n",
                                "[example]:\r\n",
                                "    m 0x00123456 128        ->print 128 bytes at address 0x00123456.\r\n",
                                nullptr};

// Two-digit year from tm_year - 100. Uptime is the unsigned tick difference divided by 1000, which
// keeps it right across a tick wrap. For example up = 90061 gives 1 day, 01:00:01 (90061/86400 =
// 1, 90061/3600 % 24 = 1, 90061/60 % 60 = 1, 90061 % 60 = 1).
std::string now_text(uint32_t openTick) {
  struct tm t {};
  OBL_LocalTime(&t);
  const uint32_t tick = OBL_GetTickCount();
  const uint32_t up = static_cast<uint32_t>(tick - openTick) / 1000;
  char text[160];
  std::snprintf(text, sizeof text,
                "now: %02d-%02d-%02d %02d:%02d:%02d tick:0x%08X.\r\nsystem has running for: %02d %02d:%02d:%02d.\r\n",
                t.tm_year - 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, tick,
                static_cast<int>(up / 86400), static_cast<int>(up / 3600 % 24), static_cast<int>(up / 60 % 60),
                static_cast<int>(up % 60));
  return text;
}

void cmd_now(const std::string&, const CommandContext& ctx) { nprintf("%s", now_text(ctx.openTick).c_str()); }

// Only the first word matters. With no word, the general table prints and onHelp gets null so it
// can append its own lines. Built-in targets come first, and any other target goes to onHelp. The
// unknown message appears only when onHelp exists and returns false; without onHelp, nothing
// follows the banner.
void cmd_help(const std::string& param, const CommandContext& ctx) {
  nprintf("Welcome to YST log system v2.0, sock:%d YST Version: %s.\r\n", ctx.sock, kYstVersion);
  const std::vector<std::string> w = words(param);
  if (w.empty()) {
    print_lines(kGeneralHelp);
    if (ctx.onHelp) ctx.onHelp(nullptr);
    return;
  }
  const std::string& target = w[0];
  if (target == "setlevel" || target == "sl") {
    print_lines(kSetLevelHelp);
  } else if (target == "enablethread" || target == "et") {
    print_lines(kEnableThreadHelp);
  } else if (target == "mem" || target == "m") {
    print_lines(kMemHelp);
  } else if (ctx.onHelp && !ctx.onHelp(target.c_str())) {
    nprintf("unkown help target: %s.\r\n", target.c_str());
    print_lines(kGeneralHelp);
  }
}

// A negative sock is the local console, which has no client to leave. Otherwise the farewell is
// printed and pump_client runs before the client on ctx.sock is dropped.
void cmd_exit(const std::string&, const CommandContext& ctx) {
  if (ctx.sock < 0) {
    nprintf("local log, DO NOT support this command.\r\n");
    return;
  }
  nprintf("thanks, bye-bye.\r\n");
  pump_client();
  drop_client_if(ctx.sock);
}

// A missing on/off word counts as "0", so only "1" means on. Checks run in order: fixed key, "df",
// an enabled custom level, a new custom level when on, else everything off. So "sl im 1" turns im
// on, "sl cr 0" turns cr off, and "sl foo 1" enables custom foo or reports overflow.
void cmd_setlevel(const std::string& param, const CommandContext&) {
  const std::vector<std::string> w = words(param);
  const std::string level = w.size() > 0 ? w[0] : "";
  const std::string onoff = w.size() > 1 ? w[1] : "0";
  const bool on = onoff == "1";
  bool fixed = false;
  // No break: every fixed entry whose key matches is set.
  for (const auto& f : fixed_levels()) {
    if (level == f.key) {
      set_switch(f.sw, on ? 1 : 0);
      fixed = true;
    }
  }
  if (fixed) {
    // done
  } else if (level == "df") {
    for (const auto& f : fixed_levels()) set_switch(f.sw, 1);
    disable_all_custom();
    nprintf("setlevel default ok.\r\n");
  } else if (custom_enabled(level.c_str())) {
    // An enabled custom level given "1" stays as it is.
    if (!on) disable_custom(level.c_str());
  } else if (on) {
    if (!YSTLog_EnableCustomLevel(level.c_str())) {
      nprintf("setlevel %s %s overflow.\r\n", level.c_str(), onoff.c_str());
      return;
    }
  } else {
    // Any other word, and none at all, switches every level off.
    for (const auto& f : fixed_levels()) set_switch(f.sw, 0);
    disable_all_custom();
    nprintf("setlevel all off ok.\r\n");
  }
  // Printed on every path except overflow, so "df" and all-off print this line after their own.
  nprintf("setlevel %s %s ok.\r\n", level.c_str(), onoff.c_str());
}

// Fixed levels show their switch value. Enabled custom levels show 1 and their slot number.
void cmd_listlevel(const std::string&, const CommandContext&) {
  nprintf("level\ton/off\tcustom no.\r\n");
  for (const auto& f : fixed_levels()) nprintf("%s:\t%d.\r\n", f.name, get_switch(f.sw));
  for (const auto& [slot, name] : enabled_custom()) nprintf("%s:\t%d\t%d.\r\n", name.c_str(), 1, slot);
}

void cmd_listalllevel(const std::string&, const CommandContext&) {
  nprintf("level\tmemo.\r\n");
  for (const auto& f : fixed_levels()) nprintf("%s:\t%s.\r\n", f.name, f.memo);
  for (const auto& [name, memo] : registered_custom()) nprintf("%s:\t%s.\r\n", name.c_str(), memo.c_str());
}

// With no word the list is cleared, which the help text describes as every thread enabled. A
// non-numeric word asks for thread 0.
void cmd_enablethread(const std::string& param, const CommandContext&) {
  const std::vector<std::string> w = words(param);
  if (w.empty()) {
    clear_threads();
    return;
  }
  switch (enable_thread(number(w[0]))) {
    case ThreadAdd::Full:
      nprintf("enable thread full: %d.\r\n", static_cast<int>(enabled_threads().size()));
      break;
    case ThreadAdd::Exists:
      nprintf("enable thread exist: %d.\r\n", number(w[0]));
      break;
    case ThreadAdd::Added:
      break;
  }
}

void cmd_listenablethread(const std::string&, const CommandContext&) {
  nprintf("thread id.\r\n");
  for (int id : enabled_threads()) nprintf("%d.\r\n", id);
}

void cmd_enablelog(const std::string& param, const CommandContext&) {
  const std::vector<std::string> w = words(param);
  // "el" alone, "el 0" and a non-numeric word all disable logging.
  const bool on = !w.empty() && number(w[0]) != 0;
  set_switch(Switch::LogEnabled, on ? 1 : 0);
  nprintf(on ? "log enabled.\r\n" : "log disabled.\r\n");
}

void cmd_tcs(const std::string&, const CommandContext&) {
  // No thread records its calls in this system: the report is its header only.
  nprintf("====TCS Report Begin====\r\n");
  nprintf("s_iInitCnt: %d\r\n", 0);
  nprintf("s_cspThreads: 0x%08X\r\n", 0u);
  // This line has no line ending, unlike the others.
  nprintf("Now: 0x%08X", OBL_GetTickCount());
}

void cmd_wd(const std::string&, const CommandContext&) {
  // No thread is watched in this system: the table is empty.
  nprintf("====WD Report Begin====\r\n");
  nprintf("s_iInitCnt:%d\r\n", 0);
  nprintf("s_csWDs:%08X\r\n", 0u);
  nprintf("s_clear_dog:%08X\r\n", 0u);
  nprintf("s_pWDs:%08X,%d\r\n", 0u, 0);
  nprintf("\tNo\tbUsed\tThreadName      \tWDCnt\tMaxWDCnt\tiTimeOut(s)\r\n");
  nprintf("====WD Report End====\r\n");
}

// "0x" and 1 to 16 hexadecimal digits, an even number of them.
bool parse_address(const std::string& text, uint64_t* out) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  const std::string digits = text.substr(2);
  if (digits.size() > 16 || digits.size() % 2 != 0) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // Example "0x1f2e": four digits, an even count, give v = 0x1f2e, while "0x123" is refused for
    // its odd count. At most 16 digits fill 64 bits, so the shifts cannot lose a digit.
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Returns silently without an address and a length, or when the address fails to parse. The length
// is clamped to kMemMax.
void cmd_mem(const std::string& param, const CommandContext&) {
  const std::vector<std::string> w = words(param);
  uint64_t address = 0;
  if (w.size() < 2 || !parse_address(w[0], &address)) return;
  int count = number(w[1]);
  if (count > kMemMax) count = kMemMax;
  // A zero or negative count sizes the vector at 0 and skips the read below.
  std::vector<unsigned char> bytes(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) {
    // Read through the kernel, which refuses an unmapped or unreadable range instead of
    // faulting this process.
    iovec local{bytes.data(), bytes.size()};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), bytes.size()};
    // Reads from this same process by its own pid. A short read counts as a refusal, just like an
    // error return of -1.
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n != static_cast<ssize_t>(bytes.size())) {
      nprintf("mem refused: 0x%016llX(%d) is not readable.\r\n", static_cast<unsigned long long>(address), count);
      return;
    }
  }
  print_mem(address, bytes.data(), count);
}

void cmd_memrate(const std::string&, const CommandContext&) { nprintf("mem rate: %d%%.\r\n", YST_GetMemRate()); }
void cmd_cpurate(const std::string&, const CommandContext&) { nprintf("cpu rate: %2d%%.\r\n", YST_GetCpuRate()); }
void cmd_nothing(const std::string&, const CommandContext&) {}

// Needs a word, else nothing happens. Any nonzero number enables the buffer, and the number is
// echoed as given.
void cmd_enablelogbuffer(const std::string& param, const CommandContext&) {
  const std::vector<std::string> w = words(param);
  if (w.empty()) return;
  const int n = number(w[0]);
  enable_buffer(n != 0);
  nprintf("enable log buffer: %d.\r\n", n);
}

// A false return from set_buffer_size_kib is reported as refused, and the success line is skipped.
void cmd_setlogbuffersize(const std::string& param, const CommandContext&) {
  const std::vector<std::string> w = words(param);
  if (w.empty()) return;
  const int n = number(w[0]);
  if (!set_buffer_size_kib(n)) {
    nprintf("set log buffer size refused: %d.\r\n", n);
    return;
  }
  nprintf("set log buffer size: %d.\r\n", n);
}

// The first word of a line must equal name or alias exactly, case included.
struct Command {
  const char* name;
  const char* alias;
  void (*run)(const std::string& param, const CommandContext& ctx);
};

// Searched in order and the first match runs. printproccpu and printthreadcpu are accepted but
// print nothing.
const Command kCommands[] = {
    {"help", "h", cmd_help},
    {"exit", "e", cmd_exit},
    {"setlevel", "sl", cmd_setlevel},
    {"listlevel", "lsl", cmd_listlevel},
    {"listalllevel", "lsal", cmd_listalllevel},
    {"enablethread", "et", cmd_enablethread},
    {"listenablethread", "let", cmd_listenablethread},
    {"enablelog", "el", cmd_enablelog},
    {"now", "n", cmd_now},
    {"tcs", "t", cmd_tcs},
    {"wd", "w", cmd_wd},
    {"mem", "m", cmd_mem},
    {"memrate", "mr", cmd_memrate},
    {"cpurate", "ur", cmd_cpurate},
    {"printproccpu", "ppu", cmd_nothing},
    {"printthreadcpu", "ptu", cmd_nothing},
    {"enablelogbuffer", "elb", cmd_enablelogbuffer},
    {"setlogbuffersize", "slbs", cmd_setlogbuffersize},
};

}  // namespace

// The same banner that help prints, followed by the current time and uptime. snprintf cuts the
// banner to fit the 128-byte buffer.
std::string greeting(const CommandContext& ctx) {
  char head[128];
  std::snprintf(head, sizeof head, "Welcome to YST log system v2.0, sock:%d YST Version: %s.\r\n", ctx.sock,
                kYstVersion);
  return head + now_text(ctx.openTick);
}

void greet(const CommandContext& ctx) { nprintf("%s", greeting(ctx).c_str()); }

// The first word is the command. For example "  sl im 1" gives cmd "sl" and param "im 1".
void run_command_line(const std::string& line, const CommandContext& ctx) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return;  // an empty line: only the prompt again
  const size_t end = line.find_first_of(" \t", start);
  const std::string cmd = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Skips only the one separator after the command. Further blanks stay in param, and words()
  // drops them.
  const std::string param = end == std::string::npos ? std::string() : line.substr(end + 1);
  for (const Command& c : kCommands) {
    if (cmd == c.name || cmd == c.alias) {
      c.run(param, ctx);
      return;
    }
  }
  // An unmatched command goes to onCommand. When that is missing or returns false, the whole line
  // is echoed as unknown.
  if (!ctx.onCommand || !ctx.onCommand(cmd.c_str(), param.c_str())) nprintf("unkown command: %s.\r\n", line.c_str());
}

}  // namespace ystlog
