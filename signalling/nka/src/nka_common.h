// What the request helpers share: the handle's own EPID, the answer body that goes back to
// NK_Free, texts freed with free(), and the "nka" log lines (masked).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "nk/NK.h"

namespace nka {

using Text = std::unique_ptr<char, decltype(&std::free)>;
inline Text text(char* p) { return Text(p, &std::free); }

// An answer body handed out by the signalling client, returned with NK_Free.
struct Body {
  explicit Body(NK_HANDLE handle) : h(handle) {}
  ~Body() {
    if (p) NK_Free(h, p);
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  NK_HANDLE h;
  char* p = nullptr;
  int length = 0;
};

// The handle's EPID; false for a null handle.
bool own_epid(NK_HANDLE h, std::string& out);
// "[request]  answer" at level "nka", secrets masked; answer may be null.
void log_exchange(const char* request, const char* answer);
// A failure line (level 1 of the log callback).
void log_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends and waits; 0 with the answer in `out`, or the failure of the send or the wait.
int exchange(NK_HANDLE h, int dst_type, const char* dst_id, const char* request, int crypt, Body& out);

}  // namespace nka
