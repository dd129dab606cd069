// Base of the request handlers of the JSON API: one object per HTTP request, created
// and started on the HTTP thread, answered once (at once in start, or later when the
// session delivers the platform response), then deleted by the HTTP server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/microphone_origins.h"
#include "api/page.h"
#include "api/request_params.h"
#include "httpkit/httpkit.h"
#include "session/rsp_sink.h"
#include "vylog/vylog.h"

namespace gw {

struct PlatformRequest;
class Session;
class SessionManager;
class PlayManager;
class DownloadManager;
class WorkQueue;

// What a handler may reach, given by the HTTP server that makes it: the way out for its
// reply, the sessions it queues requests on, the plays and downloads it starts and steers,
// and the page's WebSocket for the events of the plays and downloads it makes. All of them
// outlive every handler.
struct HandlerContext {
  Replier& replier;
  SessionManager& sessions;
  PlayManager& plays;
  DownloadManager& downloads;
  EventSink& events;
  // The pages that may use the microphone (talk and call).
  const MicrophoneOrigins& microphone_origins;
  // The server's count of handlers made: each takes the next number as its id (for logs).
  std::atomic<unsigned>& handler_ids;
  // Where large answers are turned into their replies, away from the session thread; null:
  // on the session thread.
  WorkQueue* conversions;
};

class Handler : public VyCmdRspSink, public Logable {
 public:
  enum class State { Pending, Replied };
  // 1: platform user (CAS commands), 0: plain client (no platform access), 2: device.
  enum Mode { kModeClient = 0, kModePlatformUser = 1, kModeDevice = 2 };
  // An answer's reply body made from the answer's text alone: 0 with the body and its
  // kind, or the code of the late-reply form. It may run after the handler has gone.
  using AnswerConverter = std::function<int(const std::string& response, int& reply_kind, std::string& body)>;
  // An answer at least this large is turned into its reply on the context's conversion
  // queue, when the handler offers a converter: the session thread, which serves every
  // page, hands it on instead of spending its pass on it.
  static constexpr std::size_t kConvertAsideBytes = 64 * 1024;
  // From its hand-over to its reply, an answer converted aside is charged this many times
  // its size to the requester of the handler's session: the text, the document read from
  // it, the reply made of that, and the reply's copy on its way out. Refused (the requester
  // holds its share), the answer is not converted: the late reply carries -1.
  static constexpr std::size_t kConversionCostFactor = 4;

  Handler(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn);
  // Cancels whatever the handler still has queued on its session, so that no response
  // is delivered to a deleted handler.
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  int on_response(int error, PlatformRequest& request, int kind) override;
  // The request's parameters as the router read them; they live only during the call.
  // 0: pending (replied already or waiting for the response); otherwise an error result
  // that the HTTP server answers before it deletes the handler.
  virtual int start(const RequestParams& params) = 0;
  // The reply body for a platform response: 0, or an error code for the late-reply form.
  virtual int make_reply(PlatformRequest& request, int& reply_kind, std::string& body);
  // What make_reply does, as a function that needs nothing of the handler; empty (the
  // default) when the answer is to be converted by make_reply itself.
  virtual AnswerConverter converter() const { return {}; }

  int mode() const { return mode_; }
  State state();
  unsigned id() const { return id_; }
  const std::string& token() const { return token_; }
  const std::string& uri() const { return uri_; }
  httpkit::ConnId connection() const { return conn_; }
  const std::string& jsonp_name() const { return jsonp_name_; }
  // Set by the HTTP server from the request's checked "callback" parameter.
  void set_jsonp_name(std::string name) { jsonp_name_ = std::move(name); }
  // Who sent the request; set by the HTTP server before start (default: a local program).
  const Caller& caller() const { return caller_; }
  void set_caller(Caller caller) { caller_ = std::move(caller); }

 protected:
  const HandlerContext& context() const { return context_; }
  // The caller's session, or null when it has gone.
  std::shared_ptr<Session> session() const;
  // The immediate reply of the handlers that act at once: formats the body (1024 bytes),
  // wraps it as JSONP, sends it with status 200 and marks the handler replied.
  void reply_now(const char* fmt, ...) VYLOG_PRINTF(2, 3);
  // The same with a body made elsewhere.
  void reply_body(const std::string& body);
  // Queues the request on the handler's session: 0, -1101 without a session, or the
  // session's refusal (the request is freed in both error cases).
  int queue_request(std::unique_ptr<PlatformRequest> request, int kind);

 private:
  // Whether the handler has replied, and whether it has gone: shared with a conversion
  // in progress elsewhere, which replies for it (or, once it has gone, does nothing).
  struct ReplyState {
    std::atomic<bool> replied{false};
    std::atomic<bool> abandoned{false};
  };
  std::string log_prefix() const override;
  // Hands a large answer to the conversion queue: true when it is on its way there (or
  // was converted here because the queue could not take it).
  bool convert_aside(PlatformRequest& request);

  const HandlerContext context_;
  // Lock discipline: mutex_ guards queued_on_ (written wherever a request is queued, the
  // session thread included); nothing is called while it is held.
  std::mutex mutex_;
  // The session the handler queued on: cancelled there on destruction even when the
  // session has left the manager's maps meanwhile (it may still be delivering).
  std::weak_ptr<Session> queued_on_;
  int mode_;
  // Written on the session, HTTP or conversion thread, read by the HTTP thread when it reaps.
  const std::shared_ptr<ReplyState> reply_state_ = std::make_shared<ReplyState>();
  unsigned id_;
  std::string token_;
  std::string uri_;
  httpkit::ConnId conn_;
  std::string jsonp_name_;
  Caller caller_;
};

}  // namespace gw
