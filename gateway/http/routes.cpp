// Routing of one HTTP request: WebSocket upgrades, login, streams, the API
// documentation and the JSON API.
#include <string>

#include "api/codes.h"
#include "api/replies.h"
#include "api/request_params.h"
#include "http/caller.h"
#include "http/http_server.h"
#include "http/requester.h"
#include "play/play_manager.h"
#include "session/session_manager.h"
#include "text/compare.h"
#include "vylog/vylog.h"

namespace gw {

namespace {

unsigned conn_hex(httpkit::ConnId c) { return static_cast<unsigned>(c); }

bool is_apidoc_uri(std::string_view uri) { return uri == "/apidoc" || uri.substr(0, 8) == "/apidoc/"; }

// The request as the static-file server sees it: "/apidoc/x" becomes "/x" below the
// apidoc root, so nothing outside that directory can be named. A directory stands for
// its index.html, as the page's links expect.
class ApidocRequest final : public httpkit::Request {
 public:
  explicit ApidocRequest(const httpkit::Request& req) : req_(req) {
    std::string_view uri = req.uri();
    uri_ = uri.size() > 7 ? std::string(uri.substr(7)) : std::string("/");
    if (uri_.back() == '/') uri_ += "index.html";
  }
  std::string_view method() const override { return req_.method(); }
  std::string_view uri() const override { return uri_; }
  std::string_view query() const override { return req_.query(); }
  std::string_view body() const override { return req_.body(); }
  std::optional<std::string_view> header(std::string_view name) const override { return req_.header(name); }

 private:
  const httpkit::Request& req_;
  std::string uri_;
};

}  // namespace

void HttpServer::on_http_msg(httpkit::ConnId conn, const httpkit::Request& req) {
  std::string_view method = req.method(), uri = req.uri();
  // The path only: the query may hold a password or a token.
  if (vylog_debug_on(vylog_logger())) {
    VYLOG_DEBUG(vylog_logger(), "HttpServer::on_mg_event_handler MG_EV_HTTP_MSG.. method=%.*s, uri=%.*s, conn=0x%x",
                static_cast<int>(method.size()), method.data(), static_cast<int>(uri.size()), uri.data(),
                conn_hex(conn));
  }

  std::optional<std::string_view> upgrade = req.header("Upgrade");
  if (!upgrade && is_apidoc_uri(uri)) {
    serve_apidoc(conn, req);
    return;
  }

  RequestParams params(req);
  std::string jsonp_name;
  if (params.get_string("callback", jsonp_name) == 0 && !jsonp_name.empty() && !is_valid_jsonp_name(jsonp_name)) {
    // Never echoed back: the name would run as script in the page.
    send_router_reply(conn, 200, refused_text(kErrParam).view());
    return;
  }

  int result;
  if (params.holds_nul()) {
    // Cut at the NUL it would mean something else than the page sent.
    result = kErrParam;
  } else if (upgrade && text::iequals(*upgrade, "websocket")) {
    result = handle_ws_upgrade(conn, req, params);
  } else if (uri == "/zenoth/login") {
    result = handle_login(conn, params, requester_of(req));
  } else if (uri == "/zenoth/stream.flv") {
    result = handle_stream_flv(conn, params);
  } else if (uri == "/stream2.flv") {
    result = handle_stream2_flv(conn, params);
  } else if (is_apidoc_uri(uri)) {
    serve_apidoc(conn, req);
    return;
  } else {
    result = handle_api(conn, req, params, jsonp_name);
  }
  answer(conn, jsonp_name, result);
}

void HttpServer::answer(httpkit::ConnId conn, const std::string& jsonp_name, int result) {
  // Without a callback name the body is sent as it stands, without a wrapped copy.
  std::string storage;
  auto wrapped = [&](std::string_view body) -> std::string_view {
    if (jsonp_name.empty()) return body;
    storage = jsonp_wrap(jsonp_name, body);
    return storage;
  };
  switch (result) {
    case kResultDone:
      return;
    case kErrUnknownUri:
      return send_router_reply(conn, 404, wrapped(kPageNotFind));
    case kErrNoObject:
      return send_router_reply(conn, 401, wrapped(kObjectNotFind));
    default:
      return send_router_reply(conn, 200, wrapped(refused_text(result).view()));
  }
}

void HttpServer::serve_apidoc(httpkit::ConnId conn, const httpkit::Request& req) {
  ApidocRequest doc(req);
  mgr_.serve_static(conn, doc, static_root_);
}

int HttpServer::handle_ws_upgrade(httpkit::ConnId conn, const httpkit::Request& req, const RequestParams& params) {
  std::string_view uri = req.uri();
  if (uri == "/") {
    std::string token;
    if (params.get_string("token", token) != 0) return kErrUnknownUri;
    std::shared_ptr<Session> session = sessions_.find_session(token);
    if (!session) return kErrUnknownUri;
    if (find_ws_conn(token) != 0) return kErrUnknownUri;
    // The session's texts queue for the connection before the handshake's answer can leave
    // (the kit may send it at once): a notification the platform sends the moment the page
    // has its WebSocket is delivered, not dropped as one for a session without a WebSocket.
    // They are sent from this thread's next pass, when the upgrade is done.
    // The texts waiting for it count in the memory of the session's requester.
    std::shared_ptr<MemoryBudget::Account> account = plays_.budget().account(session->login().requester);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ws_map_[token] = conn;
      TextQueue& q = texts_[token];
      q.conn = conn;
      q.account = std::move(account);
    }
    if (!mgr_.ws_upgrade(conn, req)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ws_map_.erase(token);
      drop_texts_locked(token);
      return kErrUnknownUri;
    }
    sessions_.attach_websocket(token);
    return kResultDone;
  }
  if (uri == "/stream2.yuv") {
    std::string play_id;
    if (params.get_string("playID", play_id) != 0) return kErrUnknownUri;
    if (!plays_.get_play(play_id)) return kErrUnknownUri;
    if (!mgr_.ws_upgrade(conn, req)) return kErrUnknownUri;
    attach_stream(yuv_map_, play_id, conn);
    return kResultDone;
  }
  return kErrNotFound;
}

int HttpServer::handle_login(httpkit::ConnId conn, const RequestParams& params, std::string requester) {
  LoginParams login;
  login.requester = std::move(requester);
  if (params.get_string("address", login.address) != 0) return kErrParam;
  if (params.get_int_param("port", login.port) != 0) return kErrParam;
  if (params.get_string("user", login.user) != 0) return kErrParam;
  if (params.get_string("password", login.password) != 0) return kErrParam;
  params.get_string("epid", login.epid);
  int fixaddr = 0;
  params.get_int_param("fixaddr", fixaddr);
  login.fixed_address = fixaddr == 1;
  params.get_int_param("platform", login.platform);
  params.get_string("puid", login.puid);
  if (login.platform != 1 && login.platform != 2) return kErrParam;

  std::shared_ptr<Session> session;
  int ret = sessions_.create_session(login, session);
  if (ret != 0) return ret;
  // A session without an identifier could never be addressed, nor be told apart.
  if (!session || session->id().empty()) return kErrNotFound;
  session->set_login(login);
  ret = session->open();
  if (ret != 0) return ret;
  std::string callback;
  params.get_string("callback", callback);  // checked by on_http_msg
  session->set_jsonp_name(callback);
  mgr_.set_label(conn, session->id());
  sessions_.add_session(session);
  return kResultDone;
}

int HttpServer::handle_stream_flv(httpkit::ConnId conn, const RequestParams& params) {
  std::string token, puid;
  int idx = 0, stream = 0;
  if (params.get_string("token", token) != 0) return kErrParam;
  if (params.get_string("puid", puid) != 0) return kErrParam;
  if (params.get_int_param("idx", idx) != 0) return kErrParam;
  bool has_stream = params.get_int_param("stream", stream) == 0;
  std::shared_ptr<Session> session = sessions_.find_session(token);
  if (!session) return kErrNoObject;
  std::string play_id;
  if (plays_.create_realtime_play(session, puid, has_stream ? stream : idx, 0, "", play_id) != 0) {
    return kErrNoObject;
  }
  if (!mgr_.write_raw(conn, kFlvHead)) {
    plays_.remove_play(play_id);  // refused (answered 503 by the kit): it never streams
    return kResultDone;
  }
  attach_stream(flv_map_, play_id, conn);
  return kResultDone;
}

int HttpServer::handle_stream2_flv(httpkit::ConnId conn, const RequestParams& params) {
  std::string play_id;
  if (params.get_string("playID", play_id) != 0) return kErrParam;
  if (!plays_.get_play(play_id)) return kErrUnknownUri;
  // A connection refused (answered 503 by the kit) leaves the play and its viewer as they are.
  if (!mgr_.write_raw(conn, kFlvHead)) return kResultDone;
  attach_stream(flv_map_, play_id, conn);
  return kResultDone;
}

int HttpServer::handle_api(httpkit::ConnId conn, const httpkit::Request& req, const RequestParams& params,
                           const std::string& jsonp_name) {
  std::string token;
  if (params.get_string("token", token) != 0) return kErrParam;
  if (!sessions_.find_session(token)) return kErrNoSession;
  std::string uri(req.uri());

  const Route* route = nullptr;
  for (const Route& r : dispatch_table()) {
    if (r.uri == uri) {
      route = &r;
      break;
    }
  }
  if (!route) {
    for (const Route& r : extra_routes_) {
      if (r.uri == uri) {
        route = &r;
        break;
      }
    }
  }
  if (!route) return kErrUnknownUri;

  std::unique_ptr<Handler> handler = route->make(handlers_, uri, token, conn);
  handler->set_jsonp_name(jsonp_name);
  handler->set_caller(caller_of(req));
  int ret = handler->start(params);
  if (ret != 0) return ret;  // the handler goes at once, before the error is answered
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(handler));
  return kResultDone;
}

void HttpServer::attach_stream(ConnMap& map, const std::string& play_id, httpkit::ConnId conn) {
  // The play restarts its delivery at the header before the connection can take a buffer;
  // both happen on this thread, so the first buffer the new connection sees is a start.
  plays_.attach_stream(play_id);
  httpkit::ConnId replaced = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map.find(play_id);
    if (it != map.end() && it->second != conn) replaced = it->second;
    map[play_id] = conn;
    streams_changed_ = true;
  }
  // Its close no longer finds it in the map, so the play lives on with the new connection.
  if (replaced != 0) mgr_.close(replaced);
}

}  // namespace gw
