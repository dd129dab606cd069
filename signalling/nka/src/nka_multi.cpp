// Request documents with several Res entries, and the cursor over their answer.
#include <cstring>
#include <new>
#include <string>

#include "mymxml/mymxml.h"
#include "nk/NKA.h"
#include "nka_common.h"

using nka::Body;
using nka::Text;

// The request while it is being filled; once sent, the answer and a cursor on its entry.
struct NKAConfig {
  // Holds the request until it is sent, then null, then the loaded answer; Delete frees whichever
  // is held.
  mymxmlDoc* doc = nullptr;
  // Set once an answer is taken; after that, entries cannot be added and the request cannot be
  // sent again.
  bool answered = false;
  // The next answer entry to hand out; null when the answer had none or all have been read.
  mxml_node_t* cursor = nullptr;
};

namespace {

NKA_CONFIG make(const char* cmd, const char* lang) {
  NKA_CONFIG obj = new (std::nothrow) NKAConfig();
  if (!obj) return nullptr;
  obj->doc = mymxmlNew("1.0");
  // If any step fails, what was built is freed, so a caller gets either a complete C element or
  // null.
  if (!obj->doc || !mymxmlSetAttributeValue(obj->doc, "/M", "Type", "ComReq") ||
      !mymxmlSetAttributeValue(obj->doc, "/M/C", "Type", cmd) ||
      (lang && !mymxmlSetAttributeValue(obj->doc, "/M/C", "Lang", lang))) {
    mymxmlDelete(obj->doc);
    delete obj;
    return nullptr;
  }
  return obj;
}

// A new Res under C, or null.
mxml_node_t* add_res(NKA_CONFIG obj, const char* res_type, int idx, int stream, const char* opt_id) {
  if (!obj || !obj->doc || obj->answered || !res_type || !opt_id) return nullptr;
  mxml_node_t* c = mymxmlGetNode(obj->doc, "/M/C");
  // mxmlNewElement adds the new Res as the last child of C, so entries keep the order of the AddID
  // calls.
  mxml_node_t* res = c ? mxmlNewElement(c, "Res") : nullptr;
  if (!res) return nullptr;
  mymxmlSetNodeAttributeValue(res, "Type", res_type);
  mymxmlSetNodeAttributeValuef(res, "Idx", "%d", idx);
  mymxmlSetNodeAttributeValue(res, "OptID", opt_id);
  if (stream != -1) mymxmlSetNodeAttributeValuef(res, "Stream", "%d", stream);
  return res;
}

// The request text with C EPID set; null when there is nothing to send.
Text request_text(NKA_CONFIG obj, NK_HANDLE h, const char* caller) {
  std::string epid;
  // EPID is written at send time, so a retry after a failed send rewrites the same attribute.
  if (!obj || !obj->doc || obj->answered || !nka::own_epid(h, epid) ||
      !mymxmlSetAttributeValue(obj->doc, "/M/C", "EPID", epid.c_str())) {
    nka::log_failure("%s no request to send.", caller);
    return nka::text(nullptr);
  }
  return nka::text(mymxmlSaveAllocString(obj->doc));
}

// The request is dropped once it is on its way.
void sent(NKA_CONFIG obj) {
  // With doc null, a second send finds nothing in request_text and fails.
  mymxmlDelete(obj->doc);
  obj->doc = nullptr;
}

// Loads the answer and puts the cursor on the first element under M/C: 0 or -1.
int take_answer(NKA_CONFIG obj, const char* text, const char* caller) {
  mymxmlDelete(obj->doc);
  obj->doc = mymxmlLoadString(text);
  // answered is set even when the text does not load, so the object cannot be reused for a new
  // request in either case.
  obj->answered = true;
  obj->cursor = nullptr;
  mxml_node_t* c = obj->doc ? mymxmlGetNode(obj->doc, "/M/C") : nullptr;
  obj->cursor = mymxmlFirstSubNode(c);
  // Without a first entry under C, the answer counts as a failure even though it arrived.
  if (!obj->cursor) {
    nka::log_failure("%s answer without entries.", caller);
    return -1;
  }
  return 0;
}

int send_blocking(NKA_CONFIG obj, NK_HANDLE h, int dst_type, const char* dst_id, int crypt, const char* caller) {
  Text req = request_text(obj, h, caller);
  if (!req) return -1;
  Body answer(h);
  const int r = nka::exchange(h, dst_type, dst_id, req.get(), crypt, answer);
  // After a failed exchange the request stays in doc, so the same object can be sent again.
  if (r != 0) return r;
  sent(obj);
  return take_answer(obj, answer.p, caller);
}

int send_nb(NKA_CONFIG obj, NK_HANDLE h, int dst_type, const char* dst_id, int crypt, uint32_t* trans,
            const char* caller) {
  Text req = request_text(obj, h, caller);
  if (!req || !trans) return -1;
  const int r =
      llNK_SendRequest(h, dst_type, dst_id, req.get(), static_cast<int>(std::strlen(req.get())) + 1, crypt, trans);
  nka::log_exchange(req.get(), nullptr);
  // Only an accepted send drops the request; after a refused one the request can be sent again.
  if (r == 0) sent(obj);
  return r;
}

int recv_nb(NKA_CONFIG obj, NK_HANDLE h, uint32_t trans, const char* caller) {
  if (!obj) return -1;
  Body answer(h);
  const int r = llNK_RecvResponse(h, trans, &answer.p, &answer.length, nullptr);
  if (r != 0) {
    // Cleared so that Body does not free a pointer the failed receive may not have set.
    answer.p = nullptr;
    return r;
  }
  nka::log_exchange(nullptr, answer.p);
  return take_answer(obj, answer.p, caller);
}

// The entry under the cursor, the cursor moved on; null (logged) at the end.
mxml_node_t* next_entry(NKA_CONFIG obj, const char* caller) {
  if (!obj || !obj->cursor) {
    nka::log_failure("%s current node is null.", caller);
    return nullptr;
  }
  mxml_node_t* cur = obj->cursor;
  // The cursor advances before the entry is returned, so each Parse call consumes one entry in
  // answer order.
  obj->cursor = mymxmlNextNode(cur);
  return cur;
}

mxml_node_t* child(mxml_node_t* node, const char* name) {
  for (mxml_node_t* c = mymxmlFirstSubNode(node); c; c = mymxmlNextNode(c))
    if (std::strcmp(mxmlGetElement(c), name) == 0) return c;
  return nullptr;
}

int error_of(mxml_node_t* res) {
  const char* e = mymxmlGetNodeAttributeValue(res, "Error", nullptr);
  // Unlike the envelope's codes, a missing or empty Error gives -1 here, as does trailing text:
  // "12x" gives -1 and "0" gives 0.
  if (!e || !*e) return -1;
  char* end = nullptr;
  const long v = std::strtol(e, &end, 10);
  return *end == '\0' ? static_cast<int>(v) : -1;
}

// The element written out as XML; it stays where it is in the answer.
char* node_text(mxml_node_t* node) {
  mxml_node_t* parent = mxmlGetParent(node);
  mxml_node_t* next = mxmlGetNextSibling(node);
  // Detached so that saving writes only this subtree. It is then put back before its old next
  // sibling, or last under its parent, so later reads see the answer unchanged.
  mxmlRemove(node);
  mymxmlDoc sub;
  mymxmlInitWithNode(&sub, node);
  char* out = mymxmlSaveAllocString(&sub);
  if (next)
    mxmlAdd(parent, MXML_ADD_BEFORE, next, node);
  else
    mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, node);
  return out;
}

}  // namespace

extern "C" {

NKA_CONFIG NKA_GetConfig_Create(const char* pszLang) { return make("G", pszLang); }
NKA_CONFIG NKA_SetConfig_Create(void) { return make("S", nullptr); }

int NKA_GetConfig_AddID(NKA_CONFIG obj, const char* pszResType, int iIdx, int iStream, const char* pszOptID) {
  return add_res(obj, pszResType, iIdx, iStream, pszOptID) ? 0 : -1;
}

int NKA_SetConfig_AddID(NKA_CONFIG obj, const char* pszResType, int iIdx, int iStream, const char* pszOptID,
                        mxml_node_t* pParam) {
  mxml_node_t* res = add_res(obj, pszResType, iIdx, iStream, pszOptID);
  if (!res) {
    // pParam is consumed on every path; here it is freed because no Res could be added.
    if (pParam) mxmlDelete(pParam);
    return -1;
  }
  if (pParam) {
    // A node still linked elsewhere is taken out first so that it has only one parent.
    if (mxmlGetParent(pParam)) mxmlRemove(pParam);
    mymxmlAddNode(res, pParam);
  }
  return 0;
}

int NKA_GetConfig_Send(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt) {
  return send_blocking(obj, hNK, iDstType, pszDstID, iCrypt, "NKA_GetConfig_Send");
}
int NKA_SetConfig_Send(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt) {
  return send_blocking(obj, hNK, iDstType, pszDstID, iCrypt, "NKA_SetConfig_Send");
}
int NKA_GetConfig_SendNB(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt,
                         uint32_t* puiTransID) {
  return send_nb(obj, hNK, iDstType, pszDstID, iCrypt, puiTransID, "NKA_GetConfig_SendNB");
}
int NKA_SetConfig_SendNB(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt,
                         uint32_t* puiTransID) {
  return send_nb(obj, hNK, iDstType, pszDstID, iCrypt, puiTransID, "NKA_SetConfig_SendNB");
}
int NKA_GetConfig_RecvNB(NKA_CONFIG obj, NK_HANDLE hNK, uint32_t uiTransID) {
  return recv_nb(obj, hNK, uiTransID, "NKA_GetConfig_RecvNB");
}
int NKA_SetConfig_RecvNB(NKA_CONFIG obj, NK_HANDLE hNK, uint32_t uiTransID) {
  return recv_nb(obj, hNK, uiTransID, "NKA_SetConfig_RecvNB");
}

const char* NKA_GetConfig_ParseValue(NKA_CONFIG obj) {
  mxml_node_t* res = next_entry(obj, "NKA_GetConfig_ParseValue");
  // Consumes one entry even when it has no Param, so entries stay aligned with the AddID calls.
  return res ? mymxmlGetNodeAttributeValue(child(res, "Param"), "Value", nullptr) : nullptr;
}

char* NKA_GetConfig_ParseParam(NKA_CONFIG obj) {
  mxml_node_t* res = next_entry(obj, "NKA_GetConfig_ParseParam");
  // The entry's first child is written out, whatever its name.
  mxml_node_t* first = res ? mymxmlFirstSubNode(res) : nullptr;
  return first ? node_text(first) : nullptr;
}

int NKA_GetConfig_ParseParamWithAttr(NKA_CONFIG obj, mxml_node_t** ppParam, mxml_node_t** ppAttr) {
  if (ppParam) *ppParam = nullptr;
  if (ppAttr) *ppAttr = nullptr;
  mxml_node_t* res = next_entry(obj, "NKA_GetConfig_ParseParamWithAttr");
  if (!res) return -1;
  const int error = error_of(res);
  // The entry must carry Error="0". A missing Error makes error_of return -1, and nothing is
  // handed out.
  if (error != 0) return error;
  for (auto [out, name] : {std::pair{ppParam, "Param"}, std::pair{ppAttr, "Attr"}}) {
    mxml_node_t* n = out ? child(res, name) : nullptr;
    if (!n) continue;
    // Each element found is removed from the answer and becomes the caller's; the entry no longer
    // lists it.
    mxmlRemove(n);
    *out = n;
  }
  return 0;
}

int NKA_SetConfig_ParseError(NKA_CONFIG obj) {
  mxml_node_t* res = next_entry(obj, "NKA_SetConfig_ParseError");
  // A missing entry and a missing Error both give -1.
  return res ? error_of(res) : -1;
}

// Cancelling needs only the handle and the transaction; the object is left as it is.
void NKA_GetConfig_CancelRecv(NKA_CONFIG, NK_HANDLE hNK, uint32_t uiTransID) { llNK_CancelResponse(hNK, uiTransID); }
void NKA_SetConfig_CancelRecv(NKA_CONFIG, NK_HANDLE hNK, uint32_t uiTransID) { llNK_CancelResponse(hNK, uiTransID); }

void NKA_GetConfig_Delete(NKA_CONFIG obj) {
  if (!obj) return;
  // Frees whichever document the object holds at that moment: the unsent request or the answer.
  mymxmlDelete(obj->doc);
  delete obj;
}
void NKA_SetConfig_Delete(NKA_CONFIG obj) { NKA_GetConfig_Delete(obj); }

}  // extern "C"
