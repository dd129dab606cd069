/*
 * Keeps a handler's answer reader and reply kind so that a queued request's response becomes the
 * page's reply, either through make_reply on this handler or through a converter that copies both
 * values and needs no handler.
 */
#include "handlers/platform_handler.h"

#include "api/codes.h"
#include "session/session.h"

namespace gw {

int PlatformHandler::session_origin(RequestOrigin& out) const {
  std::shared_ptr<Session> session = this->session();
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
  // Without a reader the body is left as given and 0 is returned.
  if (!reader_) return 0;
  return reader_(request.response, body);
}

Handler::AnswerConverter PlatformHandler::converter() const {
  return [reader = reader_, kind = reply_kind_](const std::string& response, int& reply_kind, std::string& body) {
    reply_kind = kind;
    return reader ? reader(response, body) : 0;
  };
}

}  // namespace gw
