// Answering the platform's requests: the request turned into its response in place, get
// and set through the configuration service, control commands here or in the application.
#include "request_service.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "core/masked.h"
#include "core/values.h"
#include "ms/ms.h"
#include "mymxml/mymxml.h"
#include "net_log_answer.h"
#include "push/push.h"
#include "yst/ystlog.h"

namespace zrp::mvs {
namespace {

using namespace zrp::config;

// The IA parameters are an XML text kept in the application's store; larger ones are
// refused rather than stored.
constexpr size_t kMaxIAParam = 8 * 1024;

// Falls back to def both when node is null and when the attribute is absent, so it can be chained
// onto a lookup that may have failed.
bool is(const std::string& a, const char* b) { return a == b; }

std::string attr(mxml_node_t* node, const char* name, const char* def) {
  const char* v = node ? mxmlElementGetAttr(node, name) : nullptr;
  return v ? v : def;
}

// An element (and its subtree) as XML text; "" when there is none or it cannot be saved.
std::string save_element(mxml_node_t* node) {
  // The node is wrapped in a document on the stack so the document-level save can serialize it;
  // the saved buffer is freed here and only the std::string copy is returned.
  if (!node) return {};
  mymxmlDoc wrap;
  mymxmlInitWithNode(&wrap, node);
  char* text = mymxmlSaveAllocString(&wrap);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Takes the top element out of a loaded document (which is then deleted).
mxml_node_t* take_top_element(mymxmlDoc* doc) {
  // Without a declaration the root itself is the element and is detached before the delete. With
  // one, the element children of the root are scanned and the last one is taken out; any earlier
  // ones go with doc.
  mxml_node_t* top = nullptr;
  if (!doc->declaration) {
    top = doc->root;
    doc->root = nullptr;
  } else {
    for (mxml_node_t* n = mxmlGetFirstChild(doc->root); n; n = mxmlGetNextSibling(n))
      if (mxmlGetType(n) == MXML_ELEMENT) top = n;
    if (top) mxmlRemove(top);
  }
  mymxmlDelete(doc);
  return top;
}

// Loads the stored XML text and moves its /Param/IAParam element into the answer Param. An empty
// store, text that does not load or a missing element gives kFailed.
int get_ia_param(Instance* in, int idx, mxml_node_t* answer) {
  const std::string text = readConfig(in, idx, "C_IV_IAParam");
  mymxmlDoc* doc = text.empty() ? nullptr : mymxmlLoadString(text.c_str());
  mxml_node_t* ia = doc ? mymxmlGetNode(doc, "/Param/IAParam") : nullptr;
  if (!ia) {
    xprintf("MVS OnControlIn C_IV_GetIAParam no IAParam.\r\n");
    mymxmlDelete(doc);
    return kFailed;
  }
  // Detached first so that deleting the temporary doc below does not free the node now placed in
  // the answer.
  mxmlRemove(ia);
  mxmlAdd(answer, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, ia);
  mymxmlDelete(doc);
  return kOk;
}

int set_ia_param(Instance* in, int idx, mxml_node_t* request) {
  if (!request) return kFailed;
  const std::string text = save_element(request);
  if (text.empty()) return kFailed;
  // The limit applies to the serialized Param element, tags included: 8192 bytes are stored, 8193
  // give kOutOfRange.
  if (text.size() > kMaxIAParam) {
    xprintf("MVS OnControlIn C_IV_SetIAParam too long: %d.\r\n", static_cast<int>(text.size()));
    return kOutOfRange;
  }
  writeConfig(in, idx, "C_IV_IAParam", text.c_str());
  return kOk;
}

// A command the producer does not know: the application answers it.
int app_control(Instance* in, int prio, const std::string& type, int idx, const std::string& cmd, int stream,
                mxml_node_t* request, mxml_node_t** answer) {
  // Both callbacks are needed because the application's result text is handed back through
  // controlFree.
  if (!in->cb.control || !in->cb.controlFree) return kNotSupported;
  const std::string param = save_element(request);
  char* result = nullptr;
  const int r =
      in->cb.control(in->cb.controlUser, prio, type.c_str(), idx, cmd.c_str(), stream, param.c_str(), &result);
  // The result is parsed before it is freed. A nonzero r discards any result and is returned as
  // the application's own code.
  mymxmlDoc* doc = (r == 0 && result) ? mymxmlLoadString(result) : nullptr;
  if (result) in->cb.controlFree(in->cb.controlUser, result);
  if (r != 0) {
    mymxmlDelete(doc);
    return r;
  }
  mxml_node_t* top = doc ? take_top_element(doc) : nullptr;
  // r == 0 with no result text, or with text that holds no element, ends as kFailed.
  if (!top) {
    xprintf("MVS OnControlIn %s answer does not parse.\r\n", cmd.c_str());
    return kFailed;
  }
  // The empty Param made by answer_res is replaced by the application's top element, whatever that
  // element is named.
  mxmlDelete(*answer);
  *answer = top;
  return kOk;
}

int on_control(Instance* in, const std::string& type, int idx, const std::string& cmd, int stream, mxml_node_t* request,
               int prio, mxml_node_t** answer, NetLogLater& later) {
  // Dispatch order: push commands first (any code other than kNotPushCommand is final), then the
  // commands handled here, then the application.
  if (const int code = push::onPushCommand(in, cmd, type, idx, request); code != push::kNotPushCommand) return code;
  // The platform takes over the log console through a relay.
  if (is(cmd, "C_ST_StartNetLog")) return StartNetLog(in, request, later);
  // Answers kOk even when no key-frame callback is set.
  if (is(cmd, "C_IV_StartKeyFrame")) {
    if (in->cb.requestKeyFrame) in->cb.requestKeyFrame(in->cb.videoUser, idx);
    return kOk;
  }
  if (is(cmd, "C_IV_GetIAParam")) return get_ia_param(in, idx, *answer);
  if (is(cmd, "C_IV_SetIAParam")) return set_ia_param(in, idx, request);
  return app_control(in, prio, type, idx, cmd, stream, request, answer);
}

// One Res of a get, set or control request: the answer code; or, when `later` takes this
// Res (its res is set), the answer waits for the network log channel's opening.
int answer_res(Instance* in, char kind, const std::string& lang, bool prioOk, long prio, mxml_node_t* res,
               NetLogLater& later) {
  const char* type = mxmlElementGetAttr(res, "Type");
  const char* idxText = mxmlElementGetAttr(res, "Idx");
  const char* optId = mxmlElementGetAttr(res, "OptID");
  if (!type || !idxText || !optId) {
    xprintf("MVS OnRequestIn invalid res: res=%p, idx=%p, optid=%p.\r\n", static_cast<const void*>(type),
            static_cast<const void*>(idxText), static_cast<const void*>(optId));
    // A Res lacking Type, Idx or OptID is answered kMissing without being dispatched.
    return kMissing;
  }
  long idx = 0;
  // prioOk is computed once per request, so a bad Prio on C fails every Res with kMissing, the
  // same as a bad Idx.
  if (!prioOk || !strictInt(idxText, INT_MIN, INT_MAX, &idx)) {
    xprintf("MVS OnRequestIn invalid Idx or Prio.\r\n");
    return kMissing;
  }
  // Copies: the attributes of res change below.
  const std::string t = type;
  const std::string opt = optId;
  const char* streamText = mxmlElementGetAttr(res, "Stream");
  // -1 when the Stream attribute is absent.
  const int stream = streamText ? leadingInt(streamText) : -1;
  mxml_node_t* request = mxmlFindElement(res, res, "Param", nullptr, nullptr, MXML_DESCEND_FIRST);
  // The request Param is detached so the response Res does not echo it; it is deleted at the end
  // whichever branch ran.
  if (request) mxmlRemove(request);
  int code = kOk;
  if (kind == 'G') {
    // For a get, Param and Attr are created under res for onGetConfig to fill. If either cannot be
    // created, the code is kNoAnswer.
    mxml_node_t* param = mxmlNewElement(res, "Param");
    mxml_node_t* attrs = param ? mxmlNewElement(res, "Attr") : nullptr;
    code =
        attrs ? onGetConfig(in, lang.c_str(), t.c_str(), static_cast<int>(idx), opt.c_str(), param, attrs) : kNoAnswer;
  } else if (kind == 'S') {
    code = onSetConfig(in, t.c_str(), static_cast<int>(idx), opt.c_str(), request);
  } else {
    // A control answer starts detached, so on_control can replace it and it is attached only on
    // kOk.
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, "Param");
    if (!answer) {
      code = kNoAnswer;
    } else {
      code = on_control(in, t, static_cast<int>(idx), opt, stream, request, static_cast<int>(prio), &answer, later);
      // The first Res whose command leaves an opening in later claims it. Its detached Param is
      // parked in later rather than attached or deleted, and its Error is written only when the
      // opening ends.
      if (later.opening && !later.res) {
        later.res = res;
        later.param = answer;
      } else if (code == kOk)
        mxmlAdd(res, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, answer);
      else
        mxmlDelete(answer);
    }
  }
  if (request) mxmlDelete(request);
  return code;
}

}  // namespace

// The loaded document becomes the response in place: Type turns into ComRsp, C gets SPError 0 and
// each Res gets Error, so everything else is echoed back.
void OnRequestIn(Instance* in, const char* text, uint32_t trans, int crypt) {
  mymxmlDoc* doc = mymxmlLoadString(text);
  if (!doc) {
    xprintf("MVS OnRequestIn mymxmlLoadString failed:\r\n%s\r\n", maskedText(text, std::strlen(text)).c_str());
    return;
  }
  const std::string mtype = mymxmlGetAttributeValue(doc, "/M", "Type", "");
  if (mtype != "ComReq") {
    xprintf("MVS OnRequestIn invalid msg type: %s\r\n", mtype.c_str());
    mymxmlDelete(doc);
    return;
  }
  mymxmlSetAttributeValue(doc, "/M", "Type", "ComRsp");
  // c may be null. The attributes below then take their defaults and no Res is visited.
  mxml_node_t* c = mymxmlSetAttributeValue(doc, "/M/C", "SPError", "0");
  const std::string kindText = attr(c, "Type", "");
  const std::string lang = attr(c, "Lang", "en");
  long prio = 0;
  const bool prioOk = strictInt(attr(c, "Prio", "0").c_str(), INT_MIN, INT_MAX, &prio);
  // Any other Type, for example "X", becomes 'P', and every Res then answers kNotSupported without
  // being looked at.
  const char kind = (kindText == "G" || kindText == "S" || kindText == "C") ? kindText[0] : 'P';
  NetLogLater later;
  // DESCEND_FIRST finds the first Res under c; NO_DESCEND then moves on through the following
  // nodes without entering children, bounded by c.
  for (mxml_node_t* res = c ? mxmlFindElement(c, c, "Res", nullptr, nullptr, MXML_DESCEND_FIRST) : nullptr; res;
       res = mxmlFindElement(res, c, "Res", nullptr, nullptr, MXML_NO_DESCEND)) {
    const int code = kind == 'P' ? kNotSupported : answer_res(in, kind, lang, prioOk, prio, res, later);
    // The held Res gets no Error here; StepNetLogAnswer writes it when the opening ends.
    if (res != later.res) mymxmlSetNodeAttributeValuef(res, "Error", "%d", code);
  }
  if (later.opening) {
    // Ownership of doc passes to the held answer. Sending here would answer before the opening's
    // outcome is known.
    HoldNetLogAnswer(in, doc, std::move(later), trans, crypt);
    return;
  }
  SendAnswer(in, doc, trans, crypt);
}

void SendAnswer(Instance* in, mymxmlDoc* doc, uint32_t trans, int crypt) {
  // doc is deleted right after serializing, on every path, so callers must not touch it
  // afterwards.
  char* answer = mymxmlSaveAllocString(doc);
  mymxmlDelete(doc);
  if (!answer) {
    xprintf("MVS OnRequestIn mymxmlSaveAllocString failed.\r\n");
    return;
  }
  // The length includes the terminating NUL, so a 120-character answer is sent as 121 bytes.
  const int len = static_cast<int>(std::strlen(answer) + 1);
  const int r = ms::MS_SendResponse(in->ms.get(), answer, len, trans, crypt);
  if (r != 0) {
    xprintf("MVS OnRequestIn MS_SendResponse failed: %d\r\n%s\r\n", r, maskedText(answer, len).c_str());
  } else {
    xlprintf("down_msg", "%s\r\n", maskedText(answer, len).c_str());
    ms::MS_Run(in->ms.get());  // the answer leaves in the same run step
  }
  std::free(answer);
}

int MVS_Run(Instance* in) {
  push::WBTM_Run(in);
  // Stepped before receiving, so an opening that has ended is answered even in a step that brings
  // no new request.
  StepNetLogAnswer(in);
  char* text = nullptr;
  int len = 0;
  uint32_t trans = 0;
  int crypt = 0;
  const int r = ms::MS_RecvRequest(in->ms.get(), &text, &len, &trans, &crypt);
  if (r < 0) {
    xprintf("MVS_Run MS_RecvRequest failed: %d.\r\n", r);
    // Session errors are shifted down by 100: r = -3 returns -103, which stays distinct from the
    // -1 of an unexpected code.
    return r - 100;
  }
  // 1 means no request is waiting.
  if (r == 1) return 0;
  if (r != 0) {
    xprintf("MVS_Run MS_RecvRequest unexpected: %d.\r\n", r);
    return -1;
  }
  xlprintf("down_msg", "%s\r\n", maskedText(text, static_cast<size_t>(len)).c_str());
  OnRequestIn(in, text, trans, crypt);
  // The text is returned to the session only after OnRequestIn, which reads it directly, has
  // finished.
  ms::MS_Free(in->ms.get(), text);
  return 0;
}

}  // namespace zrp::mvs
