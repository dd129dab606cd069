// One option or command per request: compose, send, read what is wanted from the answer.
#include <cstring>
#include <string>

#include "nk/NKA.h"
#include "nka_common.h"
#include "nkmsg/platform_message.h"

using nka::Body;
using nka::Text;

namespace {

// The destination and resource of one request, gathered so that each entry point passes them as
// one value.
struct Target {
  NK_HANDLE h;
  int dst_type;
  const char* dst_id;
  const char* res_type;
  int idx;
  int stream;
  const char* opt_id;
  int crypt;
};

// The request text, or null (logged) when it cannot be composed: no handle, no resource
// type or option id, or the envelope cannot be made.
Text compose(const Target& t, const char* cmd, const char* lang, const char* content, const char* value,
             const char* caller) {
  std::string epid;
  // dst_id is checked here too, so every entry point refuses a null destination before anything is
  // sent.
  if (!nka::own_epid(t.h, epid) || !t.res_type || !t.opt_id || !t.dst_id) {
    nka::log_failure("%s invalid param.", caller);
    return nka::text(nullptr);
  }
  // ComposeRequest logs its own failures, so a null from it is returned without a further line.
  return nka::text(ComposeRequest(cmd, epid.c_str(), lang, t.res_type, t.idx, t.stream, t.opt_id, content, value));
}

// Blocking: the answer read with ParseResponse's flags; null with *error when there is none.
char* ask(const Target& t, const char* cmd, const char* lang, const char* content, const char* value, bool want_value,
          bool want_param, int* error, const char* caller) {
  *error = -1;
  // *error is already -1, so each early return below reports -1.
  Text req = compose(t, cmd, lang, content, value, caller);
  if (!req) return nullptr;
  Body answer(t.h);
  // Body returns the answer to NK_Free when ask returns, after ParseResponse has copied what it
  // wanted.
  if (nka::exchange(t.h, t.dst_type, t.dst_id, req.get(), t.crypt, answer) != 0) return nullptr;
  return ParseResponse(answer.p, want_value, want_param, error);
}

// "S" and "P": 0, the answer's code, or -1.
int set(const Target& t, const char* cmd, const char* content, const char* value, const char* caller) {
  int error = -1;
  // With neither flag set, ParseResponse returns null and only the code is wanted; the Text frees
  // any result anyway.
  Text ignored = nka::text(ask(t, cmd, nullptr, content, value, false, false, &error, caller));
  return error;
}

// A request whose answer is dropped on arrival: 0, or -1.
int fire(const Target& t, const char* cmd, const char* content, const char* value, const char* caller) {
  Text req = compose(t, cmd, nullptr, content, value, caller);
  if (!req) return -1;
  // The answer is not awaited, and any non-zero result of the send is reported as -1.
  const int r = llNK_SendRequestNoResponse(t.h, t.dst_type, t.dst_id, req.get(),
                                           static_cast<int>(std::strlen(req.get())) + 1, t.crypt);
  nka::log_exchange(req.get(), nullptr);
  if (r != 0) {
    nka::log_failure("%s llNK_SendRequestNoResponse failed: %d.", caller, r);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

char* NKA_GetConfig(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                    const char* pszOptID, const char* pszLang, int iCrypt) {
  int error;
  // The response code is not passed on, so a null result covers a failed exchange, a refusal and a
  // missing Value alike.
  return ask({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "G", pszLang, nullptr, nullptr,
             true, false, &error, "NKA_GetConfig");
}

char* NKA_GetConfigEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                      const char* pszOptID, const char* pszLang, int iCrypt) {
  int error;
  // Same request as NKA_GetConfig; the answer's Param comes back as XML text instead of its Value.
  return ask({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "G", pszLang, nullptr, nullptr,
             false, true, &error, "NKA_GetConfigEx");
}

int NKA_SetConfig(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                  const char* pszOptID, const char* pszValue, int iCrypt) {
  // A null value is refused before anything is composed or sent.
  if (!pszValue) return -1;
  return set({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "S", nullptr, pszValue,
             "NKA_SetConfig");
}

int NKA_SetConfigEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                    const char* pszOptID, const char* pszParam, int iCrypt) {
  // pszParam becomes the Res content: text starting with '<' is parsed as XML and anything else
  // becomes Res text; null sends Res empty.
  return set({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "S", pszParam, nullptr,
             "NKA_SetConfigEx");
}

void NKA_SetConfigNB(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                     const char* pszOptID, const char* pszValue, int iCrypt) {
  // Nothing is sent for a null value, and no result reaches the caller either way.
  if (pszValue)
    fire({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "S", nullptr, pszValue,
         "NKA_SetConfigNB");
}

int NKA_PrevConfig(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                   const char* pszOptID, const char* pszValue, int iCrypt) {
  if (!pszValue) return -1;
  // The same as NKA_SetConfig, with command "P".
  return set({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "P", nullptr, pszValue,
             "NKA_PrevConfig");
}

void NKA_PrevConfigNB(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                      const char* pszOptID, const char* pszValue, int iCrypt) {
  if (pszValue)
    fire({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "P", nullptr, pszValue,
         "NKA_PrevConfigNB");
}

int NKA_Control(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                const char* pszOptID, const char* pszParam, int iCrypt) {
  // Does not wait for an answer; 0 says only that the request went out.
  return fire({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "C", pszParam, nullptr,
              "NKA_Control");
}

char* NKA_ControlEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                    const char* pszOptID, const char* pszParam, int iCrypt) {
  int error;
  return ask({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "C", nullptr, pszParam, nullptr,
             false, true, &error, "NKA_ControlEx");
}

int NKA_ControlExSendNB(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                        int iStream, const char* pszOptID, const char* pszParam, int iCrypt, uint32_t* puiTransID,
                        int* piError) {
  int ignored;
  // *error gives detail alongside the return: -4 for a request that could not be made, or the
  // send's own failure code.
  int* error = piError ? piError : &ignored;
  *error = 0;
  Text req = compose({hNK, iDstType, pszDstID, pszResType, iIdx, iStream, pszOptID, iCrypt}, "C", nullptr, pszParam,
                     nullptr, "NKA_ControlExSendNB");
  // A null puiTransID gives -4 without a log line; failures in compose are already logged.
  if (!req || !puiTransID) {
    *error = -4;
    return -1;
  }
  const int r = llNK_SendRequest(hNK, iDstType, pszDstID, req.get(), static_cast<int>(std::strlen(req.get())) + 1,
                                 iCrypt, puiTransID);
  nka::log_exchange(req.get(), nullptr);
  // 0 and 1 both pass through unchanged and leave *error at 0.
  if (r == 0 || r == 1) return r;
  nka::log_failure("NKA_ControlExSendNB llNK_SendRequest failed: %d.", r);
  *error = r;
  return -1;
}

int NKA_ControlExRecvNB(NK_HANDLE hNK, uint32_t uiTransID, char** ppszParam, int* piError) {
  int ignored;
  int* error = piError ? piError : &ignored;
  *error = 0;
  if (!ppszParam) {
    *error = -4;
    return -1;
  }
  *ppszParam = nullptr;
  Body answer(hNK);
  const int r = llNK_RecvResponse(hNK, uiTransID, &answer.p, &answer.length, nullptr);
  // 1 is passed through with *ppszParam null and *error 0.
  if (r == 1) return 1;
  if (r != 0) {
    answer.p = nullptr;
    nka::log_failure("NKA_ControlExRecvNB llNK_RecvResponse failed: %d.", r);
    *error = r;
    return -1;
  }
  nka::log_exchange(nullptr, answer.p);
  // -1 with *error -4 means the answer did not parse or had no Param; -2 with *error set means the
  // responder's SPError or Error was non-zero.
  int code = -1;
  char* param = ParseResponse(answer.p, 0, 1, &code);
  if (param) {
    *ppszParam = param;
    return 0;
  }
  if (code == -1) {
    *error = -4;
    return -1;
  }
  *error = code;
  return -2;
}

}  // extern "C"
