#include "handlers/handler.h"

#include <malloc.h>

#include <cstdarg>
#include <cstdio>

#include "api/codes.h"
#include "api/replies.h"
#include "core/work_queue.h"
#include "play/play_manager.h"
#include "session/session_manager.h"

namespace gw {

namespace {

int mode_of(const std::shared_ptr<Session>& session) {
  if (!session) return Handler::kModePlatformUser;
  if (session->kind() == Session::kDevice) return Handler::kModeDevice;
  return session->platform_user() == 1 ? Handler::kModePlatformUser : Handler::kModeClient;
}

}  // namespace

Handler::Handler(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn)
    : context_(context),
      mode_(mode_of(context.sessions.find_session(token))),
      id_(context.handler_ids.fetch_add(1)),
      token_(std::move(token)),
      uri_(std::move(uri)),
      conn_(conn) {
  log_debug("Handler::Handler().. ");
}

Handler::~Handler() {
  // A conversion still on its way replies for nobody.
  reply_state_->abandoned = true;
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = queued_on_.lock();
  }
  if (session) session->cancel_requests(this);
  log_debug("Handler::~Handler(). ");
}

std::string Handler::log_prefix() const {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "[id=%u, uri=", id_);
  return prefix + uri_ + "]";
}

std::shared_ptr<Session> Handler::session() const { return context_.sessions.find_session(token_); }

int Handler::make_reply(PlatformRequest&, int&, std::string&) { return 0; }

int Handler::on_response(int error, PlatformRequest& request, int) {
  if (error == 0 && convert_aside(request)) return 0;
  std::string body;
  int reply_kind = 1;  // both kinds go out with the same header block
  int code = error;
  if (code == 0) code = make_reply(request, reply_kind, body);
  if (code != 0) body = late_error_body(code);
  reply_body(body);
  return 0;
}

bool Handler::convert_aside(PlatformRequest& request) {
  if (!context_.conversions || request.response.size() < kConvertAsideBytes) return false;
  AnswerConverter convert = converter();
  if (!convert) return false;
  const std::shared_ptr<Session> session = this->session();
  auto charge = std::make_shared<MemoryBudget::Charge>(context_.plays.budget().charge(
      session ? session->login().requester : std::string(), kConversionCostFactor * request.response.size()));
  if (!*charge) {
    log_error("Handler::on_response.. the requester's memory share has no room for the answer's conversion");
    reply_body(late_error_body(-1));
    return true;
  }
  // Everything the reply needs travels with the job: the handler may be deleted (its page
  // gone) before the job runs, and its deletion must not wait for a conversion.
  std::function<void()> job = [convert = std::move(convert), text = std::move(request.response), state = reply_state_,
                               replier = &context_.replier, conn = conn_, jsonp = jsonp_name_, charge]() mutable {
    if (!state->abandoned) {
      std::string body;
      int reply_kind = 1;  // both kinds go out with the same header block
      const int code = convert(text, reply_kind, body);
      if (code != 0) body = late_error_body(code);
      replier->send_http_reply(conn, 200, kHeaderBlock, jsonp_wrap(jsonp, body));
      state->replied = true;
    }
    // glibc keeps blocks of this size in its arenas once it has seen them freed; they go
    // back to the system only when asked.
    std::string().swap(text);
    charge->reset();
    ::malloc_trim(0);
  };
  if (!context_.conversions->post(job)) job();
  return true;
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
  context_.replier.send_http_reply(conn_, 200, kHeaderBlock, jsonp_wrap(jsonp_name_, body));
  reply_state_->replied = true;
}

int Handler::queue_request(std::unique_ptr<PlatformRequest> request, int kind) {
  std::shared_ptr<Session> session = this->session();
  if (!session) return kErrNoSession;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_on_ = session;
  }
  return session->send_request(std::move(request), this, kind);
}

Handler::State Handler::state() { return reply_state_->replied ? State::Replied : State::Pending; }

}  // namespace gw
