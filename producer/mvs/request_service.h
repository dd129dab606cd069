#pragma once
// MVS, the request service: answers the platform's requests to the device, one per run
// step, under the instance lock.
#include <cstdint>

#include "core/instance.h"
#include "mymxml/mymxml.h"

namespace zrp::mvs {

// Channel probe, the held network log answer stepped, then at most one received request
// answered: 0, or the session's error r - 100, or -1.
int MVS_Run(Instance* in);
// Answers one request text (a ComReq) with a ComRsp of the same transaction and CtrlFlag;
// a text that does not parse or is no ComReq gets no answer.
void OnRequestIn(Instance* in, const char* text, uint32_t trans, int crypt);
// Sends the answer document (deleted here) as the response of that transaction.
void SendAnswer(Instance* in, mymxmlDoc* doc, uint32_t trans, int crypt);

}  // namespace zrp::mvs
