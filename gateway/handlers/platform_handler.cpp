#include "handlers/platform_handler.h"

#include "core/globals.h"
#include "http/replies.h"
#include "session/session_manager.h"

namespace gw {

int ParamReader::result() const { return missing_ ? kErrParam : 0; }

int PlatformHandler::session_origin(RequestOrigin& out) const {
  std::shared_ptr<Session> session = g_session_manager ? g_session_manager->find_session(token()) : nullptr;
  if (!session) return kErrNoSession;
  out = session->origin();
  return 0;
}

int PlatformHandler::send(RequestPtr request, AnswerReader reader, int reply_kind) {
  reader_ = reader;
  reply_kind_ = reply_kind;
  return queue_request(std::move(request), 0);
}

int PlatformHandler::make_reply(PlatformRequest& request, int& reply_kind, std::string& body) {
  reply_kind = reply_kind_;
  if (!reader_) return 0;
  return reader_(request.response, body);
}

}  // namespace gw
