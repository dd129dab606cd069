/*
 * Keeps the process's one LogConsole in a constinit ProcessState, and hands it out or swaps it.
 */
#include "ystlog_state.h"

#include "lifetime/process_state.h"

namespace ystlog {
namespace {

constinit lifetime::ProcessState<LogConsole> console_state;

}  // namespace

LogConsole& log_console() { return console_state.get(); }

void use_log_console(LogConsole* fresh) { console_state.use(fresh); }

}  // namespace ystlog
