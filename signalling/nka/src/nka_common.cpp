/*
 * Helpers shared by the request code: the handle's EPID, masked logging of each exchange, failure
 * lines, and one blocking send-and-wait.
 */
#include "nka_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nksession/engine.h"
#include "text/secrets.h"

namespace nka {

bool own_epid(NK_HANDLE h, std::string& out) {
  char epid[16] = {};
  if (!h || llNK_GetEPID(h, epid) != 0) return false;
  out = epid;
  return true;
}

void log_exchange(const char* request, const char* answer) {
  if (!nk::logWanted("nka")) return;
  const std::string req = request ? text::mask_secrets(request) : std::string();
  const std::string ans = answer ? text::mask_secrets(answer) : std::string();
  nk::logAt("nka", "[%s]  %s", req.c_str(), ans.c_str());
}

void log_failure(const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  nk::log(1, "%s", line);
}

int exchange(NK_HANDLE h, int dst_type, const char* dst_id, const char* request, int crypt, Body& out) {
  // The request is sent with its terminating NUL, hence strlen + 1.
  int rsp_crypt = 0;
  const int r = NK_SendRequest(h, dst_type, dst_id, request, static_cast<int>(std::strlen(request)) + 1, &out.p,
                               &out.length, crypt, &rsp_crypt);
  if (r != 0) {
    // Cleared on failure so that Body's destructor never passes a pointer the send did not hand
    // out to NK_Free.
    out.p = nullptr;
    log_failure("NKA NK_SendRequest failed: %d.", r);
  }
  // The request is logged even when the send fails, with a null answer.
  log_exchange(request, r == 0 ? out.p : nullptr);
  return r;
}

}  // namespace nka
