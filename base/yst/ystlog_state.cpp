#include "ystlog_state.h"

namespace ystlog {
namespace {

// Never destroyed: a thread or a static destructor may still print while the process ends.
LogConsole& own_console() {
  static LogConsole* const own = new LogConsole;
  return *own;
}

std::atomic<LogConsole*> current_console{nullptr};

}  // namespace

LogConsole& log_console() {
  LogConsole* fresh = current_console.load(std::memory_order_acquire);
  return fresh ? *fresh : own_console();
}

void use_log_console(LogConsole* fresh) { current_console.store(fresh, std::memory_order_release); }

}  // namespace ystlog
