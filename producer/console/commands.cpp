// Commands the console hands over to a run step: the reports and the upload's settings.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "core/values.h"
#include "upload_link.h"

namespace zrp::console {
namespace {

// Caps the words passed to stm; words beyond the sixteenth are dropped without notice.
constexpr size_t kMaxStmWords = 16;

// Splits on any run of separator characters and stops after max words, ignoring the rest: "  1
// 2\t3" with max 2 gives "1" and "2". Null text gives no words.
std::vector<std::string> words(const char* text, const char* separators, size_t max) {
  std::vector<std::string> out;
  const std::string t = text ? text : "";
  size_t at = 0;
  while (out.size() < max) {
    at = t.find_first_not_of(separators, at);
    if (at == std::string::npos) break;
    const size_t end = t.find_first_of(separators, at);
    out.push_back(t.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // When no separator follows, at becomes npos, and the next find_first_not_of returns npos,
    // ending the loop.
    at = end;
  }
  return out;
}

// Only the first word is used; no word prints the list of targets for an empty name.
void report_command(Instance* in, const std::vector<std::string>& w) {
  const std::string target = w.empty() ? "" : w[0];
  if (target == "zrp") {
    report(in);
  } else if (target == "kruc") {
    upload::reportKRUC(in);
  } else if (target == "asu") {
    upload::reportUploader(in);
  } else {
    nprintf("invalid target: %s, valid list:\r\n", target.c_str());
    nprintf("    zrp:          zrp report.\r\n");
    nprintf("    kruc:         kruc report.\r\n");
    nprintf("    asu:\t       main report.\r\n");
  }
}

// One tuning command: its log and answer texts and the values it takes. A value outside
// them would stop the sender (a packet length of 0 divides by zero) or make no sense.
struct Tuning {
  const char* command;
  upload::Setting setting;
  const char* logName;
  const char* answer;
  long min;
  long max;
};

// Bounds are inclusive; a minimum of -kNoMax with a maximum of kNoMax accepts any int except the
// most negative, and tune() picks its refusal wording from these two values.
constexpr long kNoMax = 0x7FFFFFFF;
const Tuning kTunings[] = {
    {"sfm", upload::Setting::FlowctrlMode, "Uploader_KRUC_SetFlowctrlMode", "set flowctrl mode to", -kNoMax, kNoMax},
    {"std", upload::Setting::TargetDelay, "Uploader_KRUC_SetTargetDelay", "set target delay to", 0, kNoMax},
    {"smd", upload::Setting::MinDelay, "Uploader_KRUC_SetMinDelay", "set min delay to", 0, kNoMax},
    {"sdr", upload::Setting::DropRate, "Uploader_KRUC_SetDropRate", "set drop rate to", 0, 100},
    {"smsb", upload::Setting::MaxSendBitrate, "Uploader_KRUC_SetMaxSendBitrate", "set max send bitrate to", 64, kNoMax},
    {"spl", upload::Setting::PacketLen, "Uploader_KRUC_SetPacketLen", "set packet len to", 1, 1484},
    {"scbr", upload::Setting::CBRate, "Uploader_KRUC_SetCBRate", "set cb rate to", 100, 500},
};

void tune(Instance* in, const Tuning& t, const char* param) {
  // Reads at most two words, so that a second word can be detected and refused: "sdr 5 6" is
  // rejected.
  const std::vector<std::string> w = words(param, " \t\r\n", 2);
  if (w.empty()) return;  // nothing to set
  long v = 0;
  if (w.size() > 1 || !strictInt(w[0].c_str(), t.min, t.max, &v)) {
    // For example, "sdr 101" prints that 101 is not a number from 0 to 100, while "smsb 10" prints
    // that it is not a number of at least 64.
    if (t.min == -kNoMax)
      nprintf("%s refused: %s is not a number.\r\n", t.command, param);
    else if (t.max == kNoMax)
      nprintf("%s refused: %s is not a number of at least %ld.\r\n", t.command, param, t.min);
    else
      nprintf("%s refused: %s is not a number from %ld to %ld.\r\n", t.command, param, t.min, t.max);
    return;
  }
  // The table's bounds lie within int, so the cast keeps the value.
  upload::set(in, t.setting, static_cast<int>(v));
  xprintf("%s: %d.\r\n", t.logName, static_cast<int>(v));
  nprintf("%s: %d.\r\n", t.answer, static_cast<int>(v));
}

// Splits only on spaces and line ends, so a tab stays inside a word. Only the mode word is checked
// here; every word, the mode included, goes on to setTransMode. An empty param gives mode 0 with
// no arguments.
void stm(Instance* in, const char* param) {
  const std::vector<std::string> w = words(param, " \r\n", kMaxStmWords);
  long mode = 0;
  if (!w.empty() && !strictInt(w[0].c_str(), -0x7FFFFFFFL, 0x7FFFFFFFL, &mode)) {
    nprintf("stm refused: mode %s is not a number.\r\n", w[0].c_str());
    return;
  }
  std::vector<const char*> argv;
  // These pointers refer to the strings in w and stay valid only while w lives, which covers the
  // setTransMode call.
  for (const std::string& word : w) argv.push_back(word.c_str());
  upload::setTransMode(in, static_cast<int>(mode), static_cast<int>(argv.size()), argv.data());
}

}  // namespace

void printStmHelp() {
  const std::string dest = upload::rawSendDestination();
  nprintf("[syntax]:   stm [mode] [dstip] [dstport] [pktsize] [bitrate] [localport]\r\n");
  nprintf("[function]: set trans mode.\r\n");
  nprintf("[param]:\r\n");
  nprintf("    [mode]: 0 normal, 1 raw send, default 0.\r\n");
  nprintf("    [dstip]: send destination ip, default %s.\r\n",
          dest.empty() ? "none (raw_sender_destination in ZRP.conf)" : dest.c_str());
  nprintf("    [dstport]: send destination port, default 8250.\r\n");
  nprintf("    [pktsize]: send packet size, default 500bytes.\r\n");
  nprintf("    [bitrate]: send max bitrate, defalut 3000kbps.\r\n");
  nprintf("    [localport]: local port, multi channel increase.\r\n");
  nprintf("[example]:\r\n");
  nprintf("    stm 1 -> set trans mode to raw send.\r\n");
  // The example shows the configured destination, or this fixed address when none is set.
  const std::string example = dest.empty() ? "192.0.2.10" : dest;
  nprintf(
      "    stm 1 %s 8250 1400 1500 5000 -> raw send to %s:8250, 1400 bytes a packet, at most 1500kbps, "
      "from local port 5000.\r\n",
      example.c_str(), example.c_str());
}

// Answers 1 for every recognised command, even when tune() refused its value, and 0 for unknown or
// null commands; the console's hand-over passes that result back.
int runCommand(Instance* in, const char* command, const char* param) {
  const std::string cmd = command ? command : "";
  if (cmd == "report" || cmd == "r") {
    report_command(in, words(param, " \t\r\n", 1));
    return 1;
  }
  for (const Tuning& t : kTunings) {
    if (cmd == t.command) {
      tune(in, t, param);
      return 1;
    }
  }
  if (cmd == "stm") {
    stm(in, param);
    return 1;
  }
  return 0;
}

}  // namespace zrp::console
