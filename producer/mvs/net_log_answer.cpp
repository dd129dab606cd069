// The network log channel from the platform's control command: the opening started, its
// answer held across run steps and sent once the opening has ended.
#include "net_log_answer.h"

#include "core/error_codes.h"
#include "core/values.h"
#include "request_service.h"
#include "yst/ystlog.h"

namespace zrp::mvs {

struct NetLogAnswer {
  ~NetLogAnswer() {
    mxmlDelete(param);
    mymxmlDelete(doc);
  }
  mymxmlDoc* doc = nullptr;
  mxml_node_t* res = nullptr;    // in doc
  mxml_node_t* param = nullptr;  // not yet in doc
  uint32_t trans = 0;
  int crypt = 0;
  std::unique_ptr<logchn::Opening> opening;
};

void NetLogAnswer_Delete(NetLogAnswer* a) { delete a; }

int StartNetLog(Instance* in, mxml_node_t* request, NetLogLater& later) {
  const char* ip = request ? mxmlElementGetAttr(request, "IP") : nullptr;
  const char* portText = request ? mxmlElementGetAttr(request, "Port") : nullptr;
  const char* token = request ? mxmlElementGetAttr(request, "Token") : nullptr;
  long port = 0;
  if (!ip || !token || !portText || !strictInt(portText, 1, 65535, &port)) {
    xprintf("MVS OnControlIn C_ST_StartNetLog invalid param: ip=%p, port=%p, token=%p.\r\n",
            static_cast<const void*>(ip), static_cast<const void*>(portText), static_cast<const void*>(token));
    return kFailed;
  }
  // One held answer per instance: a second opening could only start after the channel was
  // closed under the first (the library's clean-up), which then fails on its own.
  if (in->netLogAnswer || later.opening) {
    xprintf("MVS OnControlIn C_ST_StartNetLog an opening is under way.\r\n");
    return kFailed;
  }
  std::unique_ptr<logchn::Opening> o = logchn::Opening::Start(ip, static_cast<uint16_t>(port), token);
  if (!o) return kFailed;
  switch (o->Step()) {
    case logchn::Opening::Stage::Opened:
      return kOk;
    case logchn::Opening::Stage::Failed:
      return kFailed;
    default:
      later.opening = std::move(o);
      return kOk;
  }
}

void HoldNetLogAnswer(Instance* in, mymxmlDoc* doc, NetLogLater&& later, uint32_t trans, int crypt) {
  std::unique_ptr<NetLogAnswer, NetLogAnswerDelete> a(new NetLogAnswer);
  a->doc = doc;
  a->res = later.res;
  a->param = later.param;
  later.param = nullptr;
  a->trans = trans;
  a->crypt = crypt;
  a->opening = std::move(later.opening);
  in->netLogAnswer = std::move(a);
}

void StepNetLogAnswer(Instance* in) {
  NetLogAnswer* a = in->netLogAnswer.get();
  if (!a) return;
  const logchn::Opening::Stage s = a->opening->Step();
  if (s != logchn::Opening::Stage::Opened && s != logchn::Opening::Stage::Failed) return;
  const int code = s == logchn::Opening::Stage::Opened ? kOk : kFailed;
  if (code == kOk) {
    mxmlAdd(a->res, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, a->param);
    a->param = nullptr;
  }
  mymxmlSetNodeAttributeValuef(a->res, "Error", "%d", code);
  mymxmlDoc* doc = a->doc;
  a->doc = nullptr;
  const uint32_t trans = a->trans;
  const int crypt = a->crypt;
  in->netLogAnswer.reset();
  SendAnswer(in, doc, trans, crypt);
}

}  // namespace zrp::mvs
