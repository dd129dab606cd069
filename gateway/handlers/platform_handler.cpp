#include "handlers/platform_handler.h"

#include <cstdlib>

#include "core/globals.h"
#include "http/replies.h"
#include "session/session_manager.h"

namespace gw {

ParamReader& ParamReader::time(std::string_view name, std::uint32_t& out) {
  if (missing_) return *this;
  std::string text;
  if (params_.get_string(name, text) == 0) {
    out = static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
    return *this;
  }
  int value = 0;  // a JSON number member
  if (params_.get_int_param(name, value) != 0) {
    missing_ = true;
    return *this;
  }
  out = static_cast<std::uint32_t>(value);
  return *this;
}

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
