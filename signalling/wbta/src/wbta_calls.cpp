// The exported token calls: send, receive, and the blocking form of each pair.
#include <cstring>
#include <string>

#include "nk/WBTA.h"
#include "nka_common.h"
#include "nksession/engine.h"
#include "text/secrets.h"
#include "obl/obl.h"
#include "wbta_internal.h"

namespace {

using wbta::Form;

// The arguments of one send, gathered so the device and platform entry points share send().
struct Send {
  Form form;
  NK_HANDLE h;
  const char* device;
  const char* res_type;
  int idx;
  int stream;
  const char* opt_id;
  const char* param;
  uint32_t* trans;
  int* error;
};

// Validates the arguments, builds the form's request text, logs it masked and passes it to
// llNK_SendRequest. It returns -4 for bad arguments or an overlong text. It returns -2, with
// *error set to the send's code, when the send fails.
int send(const Send& s, const char* caller) {
  int ignored;
  // piError may be null, in which case writes go to a local.
  int* error = s.error ? s.error : &ignored;
  *error = 0;
  std::string epid;
  // A handle whose own EPID cannot be read also counts as an invalid parameter, because the
  // request head needs that EPID.
  if (!s.device || !s.res_type || !s.opt_id || !s.param || !s.trans || !nka::own_epid(s.h, epid)) {
    nk::log(1, "%s invalid param.", caller);
    return -4;
  }
  wbta::RequestArgs a;
  if (llNK_GetPriority(s.h, &a.priority) != 0) a.priority = 0;  // not online: the send says so
  // a.epid points into epid, which outlives the building and sending of the text within this call.
  a.epid = epid.c_str();
  a.device = s.device;
  a.res_type = s.res_type;
  a.idx = s.idx;
  a.stream = s.stream;
  a.opt_id = s.opt_id;
  a.param = s.param;
  std::string text;
  // text is filled even when it is too long, so the log line below can report its length.
  const bool fits = s.form == Form::Device ? wbta::device_request(a, text) : wbta::platform_request(a, text);
  if (!fits) {
    nk::log(1, "%s request of %zu characters over %zu.", caller, text.size(), wbta::kMaxRequest);
    return -4;
  }
  if (nk::logWanted("wbta")) nk::logAt("wbta", "[%s] %s", caller, text::mask_secrets(text).c_str());
  // The length includes the terminating NUL. The device form goes to destination 201 addressed to
  // the device. The platform form goes to 5 with an empty destination, naming the device inside
  // the text.
  const int r = s.form == Form::Device
                    ? llNK_SendRequest(s.h, 201, s.device, text.c_str(), static_cast<int>(text.size()) + 1, 3, s.trans)
                    : llNK_SendRequest(s.h, 5, "", text.c_str(), static_cast<int>(text.size()) + 1, 3, s.trans);
  // 0 and 1 pass straight through; any other result becomes -2.
  if (r == 0 || r == 1) return r;
  nk::log(1, "%s llNK_SendRequest failed: %d.", caller, r);
  *error = r;
  return -2;
}

// The caller's output buffers. token2 is null in the device form.
struct Recv {
  Form form;
  NK_HANDLE h;
  uint32_t trans;
  char* address;
  unsigned short* port;
  char* token;
  char* token2;
  int* error;
};

// A result of 1 from llNK_RecvResponse passes through unchanged, and wait() loops on it. Other
// non-zero results become -2 with *error set, and parse failures come back from read_answer as -3.
int recv(const Recv& r, const char* caller) {
  int ignored;
  int* error = r.error ? r.error : &ignored;
  // token2 is not required here, because only a pair answer needs it, and that is checked after
  // parsing.
  if (!r.address || !r.port || !r.token) {
    nk::log(1, "%s invalid param.", caller);
    return -4;
  }
  nka::Body answer(r.h);
  const int got = llNK_RecvResponse(r.h, r.trans, &answer.p, &answer.length, nullptr);
  if (got == 1) return 1;
  if (got != 0) {
    answer.p = nullptr;
    *error = got;
    return -2;
  }
  if (nk::logWanted("wbta")) nk::logAt("wbta", "[%s] %s", caller, text::mask_secrets(answer.p).c_str());
  wbta::Token t;
  // read_answer sets *error itself: 0, or the refusing code's number.
  const int res = wbta::read_answer(answer.p, r.form, t, error, caller);
  if (res != 0) return res;
  // Whether a pair came is only known from the answer. Device calls never get a pair, so their
  // null token2 is never touched.
  if (t.pair && !r.token2) {
    nk::log(1, "%s invalid param: a token pair needs the second token's buffer.", caller);
    return -4;
  }
  // read_answer admits an address under 256 characters (64 for a pair) and tokens under 64, so the
  // caller's buffers must hold that much plus the terminator.
  std::memcpy(r.address, t.address.c_str(), t.address.size() + 1);
  *r.port = t.port;
  std::memcpy(r.token, t.token.c_str(), t.token.size() + 1);
  if (t.pair) std::memcpy(r.token2, t.token2.c_str(), t.token2.size() + 1);
  return 0;
}

// Polls recv with OBL_Sleep(2) between tries until the result is anything other than 1. There is
// no timeout in this loop.
int wait(const Recv& r, const char* caller) {
  for (;;) {
    const int res = recv(r, caller);
    if (res != 1) return res;
    OBL_Sleep(2);
  }
}

}  // namespace

extern "C" {

int WBTA_GetTokenFromDevSendNB(NK_HANDLE hNK, const char* pszDevEPID, const char* pszResType, int iIdx, int iStream,
                               const char* pszOptID, const char* pszParam, uint32_t* puiTransID, int* piError) {
  return send({Form::Device, hNK, pszDevEPID, pszResType, iIdx, iStream, pszOptID, pszParam, puiTransID, piError},
              "WBTA_GetTokenFromDevSendNB");
}

// Passes a null token2 buffer, since device answers are never read as pairs.
int WBTA_GetTokenFromDevRecvNB(NK_HANDLE hNK, uint32_t uiTransID, char* pszAddr, unsigned short* pusPort,
                               char* pszToken, int* piError) {
  return recv({Form::Device, hNK, uiTransID, pszAddr, pusPort, pszToken, nullptr, piError},
              "WBTA_GetTokenFromDevRecvNB");
}

// Any non-zero result from the send, including 1, returns at once without waiting. The wait logs
// under the receive call's name.
int WBTA_GetTokenFromDev(NK_HANDLE hNK, const char* pszDevEPID, const char* pszResType, int iIdx, int iStream,
                         const char* pszOptID, const char* pszParam, char* pszAddr, unsigned short* pusPort,
                         char* pszToken, int* piError) {
  uint32_t trans = 0;
  const int r =
      WBTA_GetTokenFromDevSendNB(hNK, pszDevEPID, pszResType, iIdx, iStream, pszOptID, pszParam, &trans, piError);
  if (r != 0) return r;
  return wait({Form::Device, hNK, trans, pszAddr, pusPort, pszToken, nullptr, piError}, "WBTA_GetTokenFromDevRecvNB");
}

int WBTA_GetTokenFromPlatformSendNB(NK_HANDLE hNK, const char* pszDevID, const char* pszResType, int iIdx, int iStream,
                                    const char* pszOptID, const char* pszParam, uint32_t* puiTransID, int* piError) {
  return send({Form::Platform, hNK, pszDevID, pszResType, iIdx, iStream, pszOptID, pszParam, puiTransID, piError},
              "WBTA_GetTokenFromPlatformSendNB");
}

int WBTA_GetTokenFromPlatformRecvNB(NK_HANDLE hNK, uint32_t uiTransID, char* pszAddr, unsigned short* pusPort,
                                    char* pszToken, char* pszToken2, int* piError) {
  return recv({Form::Platform, hNK, uiTransID, pszAddr, pusPort, pszToken, pszToken2, piError},
              "WBTA_GetTokenFromPlatformRecvNB");
}

int WBTA_GetTokenFromPlatform(NK_HANDLE hNK, const char* pszDevID, const char* pszResType, int iIdx, int iStream,
                              const char* pszOptID, const char* pszParam, char* pszAddr, unsigned short* pusPort,
                              char* pszToken, char* pszToken2, int* piError) {
  uint32_t trans = 0;
  const int r =
      WBTA_GetTokenFromPlatformSendNB(hNK, pszDevID, pszResType, iIdx, iStream, pszOptID, pszParam, &trans, piError);
  if (r != 0) return r;
  return wait({Form::Platform, hNK, trans, pszAddr, pusPort, pszToken, pszToken2, piError},
              "WBTA_GetTokenFromPlatformRecvNB");
}

}  // extern "C"
