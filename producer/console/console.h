#pragma once
// The producer's part of the log console: the four hooks given to the console at start-up,
// the commands they add ("ver", "report", the upload's tuning and transmit mode), and the
// hand-over of a command from the console's thread to a producer's run step, where it runs
// under the instance lock while the instance is consistent.
#include "core/instance.h"
#include "yst/ystlog.h"

extern "C" {
// Hooks of the log console (not exported: the library exports its API only).
int ZRP_OnLogGetChar(void);
void ZRP_OnLogPutChar(char c);
int ZRP_OnLogCommand(const char* command, const char* param);
int ZRP_OnLogHelp(const char* command);
}

namespace zrp::console {

inline constexpr unsigned short kConsolePort = 2496;
// How long the console waits for a run step to take a handed-over command.
inline constexpr int kHandOverWaitMs = 5000;

// ZRP_Startup: the console password, listen address and the hooks; the console opens on
// port 2496 (without a password set it opens no listener). False when it could not open.
bool open();
// ZRP_Cleanup: a command waiting for a run step is given up, the network log channel and
// the console close.
void close();

// The first thing of every run step (instance lock held): runs a handed-over command.
void doCommand(Instance* in);
// Whether a handed-over command waits for a run step.
bool commandWaiting();

// A handed-over command, run on the instance: 1 handled, 0 unknown.
int runCommand(Instance* in, const char* command, const char* param);
// The instance report ("report zrp"): no password or hash, tokens masked.
void report(Instance* in);
// The help of "stm".
void printStmHelp();

}  // namespace zrp::console
