// A fresh log console in place of the process's own for as long as it lives, so that each
// test starts from the console's first state (levels on, no custom level, no client).
#pragma once

#include "ystlog_state.h"

class FreshLogConsole {
 public:
  FreshLogConsole() { ystlog::use_log_console(&fresh_); }
  ~FreshLogConsole() { ystlog::use_log_console(nullptr); }
  FreshLogConsole(const FreshLogConsole&) = delete;
  FreshLogConsole& operator=(const FreshLogConsole&) = delete;

 private:
  ystlog::LogConsole fresh_;
};
