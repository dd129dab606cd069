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

// The device id, then the caller's session (-1 without one: a talk or call has nothing to
// answer to), then the play opened and entered: 0 with `play_id`, or the refusal code.
template <class P>
int start_talk_play(const HandlerContext& context, std::shared_ptr<Session> session, const RequestParams& params,
                    std::string& play_id) {
  std::string puid;
  if (params.get_string("puid", puid) != 0) return kErrParam;
  if (!session) return kErrNotFound;
  return context.plays.open_play(std::make_shared<P>(std::move(session), context.events, puid), play_id);
}

}  // namespace

int Handler_startTalk2::start(const RequestParams& params) {
  std::string play_id;
  if (const int ret = start_talk_play<Play_Talk>(context(), session(), params, play_id); ret != 0) return ret;
  reply_now(kTalkReply, play_id.c_str());
  return 0;
}

int Handler_startCall2::start(const RequestParams& params) {
  std::string play_id;
  if (const int ret = start_talk_play<Play_Call>(context(), session(), params, play_id); ret != 0) return ret;
  reply_now(kTalkReply, play_id.c_str());
  return 0;
}

}  // namespace gw
