#include "handlers/talk_handlers.h"

#include <memory>
#include <string>

#include "api/codes.h"
#include "play/play_manager.h"
#include "play/play_talk.h"
#include "session/session.h"

namespace gw {

namespace {

constexpr char kTalkReply[] = "{\"playID\":\"%s\"}";

// Whether the caller may use the microphone: a page must be named in microphone_origins.
// A refused page is logged with what would let it in, so that the user can allow the
// platform's page without guessing its origin.
bool may_use_microphone(Handler& handler, const HandlerContext& context) {
  const Caller& caller = handler.caller();
  if (context.microphone_origins.allows(caller)) return true;
  if (caller.origin.empty()) {
    handler.log_error("the microphone is refused to a page that sent no Origin: only microphone_origins = * "
                      "(Tarnway.conf or TARNWAY_MICROPHONE_ORIGINS) lets such a page use it");
  } else {
    handler.log_error("the microphone is refused to the page %s: add it to microphone_origins (Tarnway.conf or "
                      "TARNWAY_MICROPHONE_ORIGINS) to let it use the microphone", caller.origin.c_str());
  }
  return false;
}

// Leave for the microphone, the device id, then the caller's session (-1 without one: a talk
// or call has nothing to answer to), then the play opened and entered: 0 with `play_id`, or
// the refusal code.
template <class P>
int start_talk_play(Handler& handler, const HandlerContext& context, std::shared_ptr<Session> session,
                    const RequestParams& params, std::string& play_id) {
  if (!may_use_microphone(handler, context)) return kErrMicrophone;
  std::string puid;
  if (params.get_string("puid", puid) != 0) return kErrParam;
  if (!session) return kErrNotFound;
  return context.plays.open_play(std::make_shared<P>(std::move(session), context.events, puid), play_id);
}

}  // namespace

int Handler_startTalk2::start(const RequestParams& params) {
  std::string play_id;
  if (const int ret = start_talk_play<Play_Talk>(*this, context(), session(), params, play_id); ret != 0) return ret;
  reply_now(kTalkReply, play_id.c_str());
  return 0;
}

int Handler_startCall2::start(const RequestParams& params) {
  std::string play_id;
  if (const int ret = start_talk_play<Play_Call>(*this, context(), session(), params, play_id); ret != 0) return ret;
  reply_now(kTalkReply, play_id.c_str());
  return 0;
}

}  // namespace gw
