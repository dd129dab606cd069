#include "handlers/handler.h"

#include <cstdarg>
#include <cstdio>

#include "core/globals.h"
#include "http/http_server.h"
#include "http/replies.h"
#include "session/session_manager.h"

namespace gw {

namespace {

std::atomic<unsigned> g_next_handler_id{1};

int mode_of(const std::string& token) {
  std::shared_ptr<Session> session = g_session_manager ? g_session_manager->find_session(token) : nullptr;
  if (!session) return Handler::kModePlatformUser;
  if (session->kind() == Session::kDevice) return Handler::kModeDevice;
  return session->platform_user() == 1 ? Handler::kModePlatformUser : Handler::kModeClient;
}

void send_reply(httpkit::ConnId conn, const std::string& body) {
  if (g_http_server) g_http_server->send_http_reply(conn, 200, kHeaderBlock, body);
}

}  // namespace

Handler::Handler(std::string uri, std::string token, httpkit::ConnId conn)
    : mode_(mode_of(token)), id_(g_next_handler_id.fetch_add(1)), token_(std::move(token)),
      uri_(std::move(uri)), conn_(conn) {
  log_debug("Handler::Handler().. ");
}

Handler::~Handler() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = queued_on_.lock();
  }
  if (session) session->cancel_requests(this);
  log_debug("Handler::~Handler(). ");
}

int Handler::make_reply(PlatformRequest&, int&, std::string&) { return 0; }

int Handler::on_response(int error, PlatformRequest& request, int) {
  std::string body;
  int reply_kind = 1;  // both kinds go out with the same header block
  int code = error;
  if (code == 0) code = make_reply(request, reply_kind, body);
  if (code != 0) body = late_error_body(code);
  send_reply(conn_, jsonp_wrap(jsonp_name_, body));
  set_state(kReplied);
  return 0;
}

void Handler::reply_now(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  reply_body(buf);
}

void Handler::reply_body(const std::string& body) {
  send_reply(conn_, jsonp_wrap(jsonp_name_, body));
  set_state(kReplied);
}

int Handler::queue_request(std::unique_ptr<PlatformRequest> request, int kind) {
  std::shared_ptr<Session> session = g_session_manager ? g_session_manager->find_session(token_) : nullptr;
  if (!session) return kErrNoSession;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_on_ = session;
  }
  return session->send_request(std::move(request), this, kind);
}

int Handler::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void Handler::set_state(int state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void Handler::log_prefixed(int level, const char* fmt, va_list ap) {
  char msg[1024];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  switch (level) {
    case 2: Logable::log_error("[id=%u, uri=%s] %s", id_, uri_.c_str(), msg); break;
    case 8: Logable::log_info("[id=%u, uri=%s] %s", id_, uri_.c_str(), msg); break;
    default: Logable::log_debug("[id=%u, uri=%s] %s", id_, uri_.c_str(), msg); break;
  }
}

void Handler::log_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_prefixed(32, fmt, ap);
  va_end(ap);
}

void Handler::log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_prefixed(8, fmt, ap);
  va_end(ap);
}

void Handler::log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_prefixed(2, fmt, ap);
  va_end(ap);
}

}  // namespace gw
