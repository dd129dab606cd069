#include "http/http_server.h"

#include "api/replies.h"
#include "download/download_manager.h"
#include "play/play_manager.h"
#include "session/session_manager.h"
#include "text/secrets.h"
#include "vylog/vylog.h"

namespace gw {

namespace {
unsigned conn_hex(httpkit::ConnId c) { return static_cast<unsigned>(c); }

// A reply as its log line shows it: secrets masked (a raw request's answer is the
// platform's text as it came), session, play and download ids cut to 8 characters. A log
// line holds 1023 characters, so no more of a long body than this is ever shown.
constexpr std::size_t kLoggedReplyBytes = 1024;
std::string loggable_reply(const std::string& body) {
  return text::mask_ids(text::mask_secrets(std::string_view(body).substr(0, kLoggedReplyBytes)));
}

// The server whose thread this is. Per thread rather than a stored thread id, so that a
// thread created after the HTTP thread ended can never pass for it.
thread_local const HttpServer* t_polling_server = nullptr;

// The HTTP thread's wait in the kit when nothing wakes it: whatever other threads hand it
// wakes it at once, so this only bounds how long a pass may be put off.
constexpr int kPollMs = 1000;
}  // namespace

void http_server_event_cb(httpkit::ConnId conn, httpkit::Event ev, const httpkit::EventData& data, HttpServer* server) {
  server->on_mg_event_handler(conn, ev, data);
}

HttpServer::HttpServer(int port, SessionManager& sessions, PlayManager& plays, DownloadManager& downloads,
                       httpkit::Limits limits)
    : port_(port),
      sessions_(sessions),
      plays_(plays),
      downloads_(downloads),
      handlers_{*this, sessions, plays, downloads, *this, microphone_origins_, next_handler_id_, &conversions_},
      mgr_(limits) {}

HttpServer::~HttpServer() {
  stop();
  // Its jobs reply through this server.
  conversions_.stop();
  tearing_down_ = true;
  // The thread is gone: what is still pending can be deleted here, outside the mutex.
  std::list<std::unique_ptr<Handler>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(pending_);
  }
  pending.clear();
}

int HttpServer::start(const std::string& address) {
  std::string url = "http://" + address + ":" + std::to_string(port_);
  VYLOG_DEBUG(vylog_logger(), "HttpServer::start mg_http_listen.. url=%s", url.c_str());
  bool ok = mgr_.listen(url, [this](httpkit::ConnId c, httpkit::Event ev, const httpkit::EventData& d) {
    http_server_event_cb(c, ev, d, this);
  });
  if (!ok) {
    VYLOG_ERROR(vylog_logger(), "HttpServer::start mg_http_listen failed! url=%s", url.c_str());
    VYLOG_ERROR(vylog_logger(), "HttpServer start failed! ret=%d", -1);
    return -1;
  }
  return 0;
}

int HttpServer::local_port() const { return mgr_.local_port(); }

void HttpServer::add_route(std::string uri, HandlerFactory make) {
  extra_routes_.push_back(Route{std::move(uri), std::move(make)});
}

bool HttpServer::on_http_thread() const { return t_polling_server == this; }

void HttpServer::on_mg_event_handler(httpkit::ConnId conn, httpkit::Event ev, const httpkit::EventData& data) {
  switch (ev) {
    case httpkit::Event::HttpMsg:
      if (data.request) on_http_msg(conn, *data.request);
      break;
    case httpkit::Event::WsMsg:
      if (data.ws) on_ws_msg(conn, *data.ws);
      break;
    case httpkit::Event::Close:
      on_close(conn);
      break;
  }
}

void HttpServer::on_ws_msg(httpkit::ConnId conn, const httpkit::WsMessage& msg) {
  VYLOG_DEBUG(vylog_logger(), "HttpServer::on_mg_event_handler MG_EV_WS_MSG.. conn=0x%x", conn_hex(conn));
  mgr_.ws_send(conn, msg.opcode, msg.data);
}

std::string HttpServer::take_entry(ConnMap& map, httpkit::ConnId conn) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second == conn) {
      std::string key = it->first;
      map.erase(it);
      return key;
    }
  }
  return std::string();
}

void HttpServer::on_close(httpkit::ConnId conn) {
  VYLOG_DEBUG(vylog_logger(), "HttpServer::on_mg_event_handler MG_EV_CLOSE.. conn=0x%x", conn_hex(conn));
  std::vector<std::unique_ptr<Handler>> orphans;
  std::string token, flv_play, yuv_play;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->connection() == conn) {
        orphans.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    token = take_entry(ws_map_, conn);
    if (!token.empty()) drop_texts_locked(token);
    flv_play = take_entry(flv_map_, conn);
    yuv_play = take_entry(yuv_map_, conn);
    if (!flv_play.empty() || !yuv_play.empty()) streams_changed_ = true;
  }
  // Their destructors cancel their session requests: no late response reaches them.
  orphans.clear();
  if (!token.empty()) {
    // The page went away: its session first, which ends it (no play or download is entered
    // for it from then on, whatever thread was starting one), then its plays and downloads.
    sessions_.remove_session(token);
    remove_session_media(token);
  }
  if (!flv_play.empty()) plays_.remove_play(flv_play);
  if (!yuv_play.empty()) plays_.remove_play(yuv_play);
}

void HttpServer::remove_session_media(const std::string& token) {
  plays_.remove_session_plays(token);
  downloads_.remove_session_downloads(token);
}

void HttpServer::send_now(httpkit::ConnId conn, int status, const std::string& headers, const std::string& body) {
  // The kit drops a reply to a connection that has gone (or is a WebSocket) by itself.
  mgr_.reply(conn, status, headers, body);
}

void HttpServer::push_outbox(OutboxEntry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back(std::move(entry));
  }
  wake();
}

void HttpServer::wake() {
  // The thread waits in the kit's poll, never in the task's own pause.
  mgr_.wake();
}

void HttpServer::send_http_reply(httpkit::ConnId conn, int status, std::string headers, std::string body) {
  // The masked copy of the reply is made only for a line that is written.
  if (vylog_debug_on(vylog_logger())) {
    VYLOG_DEBUG(vylog_logger(), "HttpServer::send_http_reply.. c=0x%x, status_code=%d, headers=%s, reply=%s",
                conn_hex(conn), status, headers.c_str(), loggable_reply(body).c_str());
  }
  if (on_http_thread()) {
    send_now(conn, status, headers, body);
    return;
  }
  OutboxEntry e;
  e.kind = OutboxEntry::Kind::Reply;
  e.conn = conn;
  e.status = status;
  e.headers = std::move(headers);
  e.body = std::move(body);
  push_outbox(std::move(e));
}

void HttpServer::send_router_reply(httpkit::ConnId conn, int status, std::string_view body) {
  // The router runs on the HTTP thread: with no line to write, the header block and the
  // body go to the kit as they are, not copied into strings first.
  if (on_http_thread() && !vylog_debug_on(vylog_logger())) {
    mgr_.reply(conn, status, kHeaderBlock, body);
    return;
  }
  send_http_reply(conn, status, kHeaderBlock, std::string(body));
}

void HttpServer::send_login_reply(const std::string& session_id, std::string body) {
  if (on_http_thread()) {
    send_login_reply_now(session_id, body);
    return;
  }
  OutboxEntry e;
  e.kind = OutboxEntry::Kind::LoginReply;
  e.key = session_id;
  e.body = std::move(body);
  push_outbox(std::move(e));
}

void HttpServer::send_login_reply_now(const std::string& session_id, const std::string& body) {
  for (httpkit::ConnId c : find_login_conns(session_id)) {
    if (vylog_debug_on(vylog_logger())) {
      VYLOG_DEBUG(vylog_logger(), "HttpServer::send_http_reply.. c=0x%x, status_code=%d, headers=%s, reply=%s",
                  conn_hex(c), 200, kHeaderBlock, loggable_reply(body).c_str());
    }
    mgr_.reply(c, 200, kHeaderBlock, body);
    // Answered once: the connection goes on with the page's next request, which a later
    // reply for this session (its removal) must not overtake.
    mgr_.set_label(c, "");
  }
}

void HttpServer::end_session(const std::string& token) {
  if (token.empty()) return;
  if (on_http_thread()) {
    end_session_now(token);
    return;
  }
  OutboxEntry e;
  e.kind = OutboxEntry::Kind::EndSession;
  e.key = token;
  push_outbox(std::move(e));
}

void HttpServer::end_session_now(const std::string& token) {
  httpkit::ConnId ws = 0;
  std::deque<std::string> last;  // what was queued before the end goes out before the close
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ws_map_.find(token);
    if (it != ws_map_.end()) {
      ws = it->second;
      ws_map_.erase(it);
    }
    if (auto q = texts_.find(token); q != texts_.end()) {
      waiting_texts_ -= q->second.texts.size();
      last.swap(q->second.texts);
      texts_.erase(q);
    }
  }
  if (ws != 0 && mgr_.is_open(ws)) {
    for (const std::string& text : last) mgr_.ws_send(ws, httpkit::WsOpcode::Text, text);
  }
  // Plays and downloads leave their maps on this thread only; the session is gone already.
  remove_session_media(token);
  if (ws != 0) mgr_.close(ws);
}

void HttpServer::send_ws_text(const std::string& token, std::string text) {
  httpkit::ConnId now = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto q = texts_.find(token);
    // Without a WebSocket the text goes nowhere.
    if (q == texts_.end()) return;
    // The HTTP thread sends at once what no earlier text waits before.
    if (on_http_thread() && q->second.texts.empty()) {
      now = q->second.conn;
    } else {
      first = q->second.texts.empty();
      push_text_locked(q->second, std::move(text));
    }
  }
  if (now != 0) {
    if (mgr_.is_open(now)) mgr_.ws_send(now, httpkit::WsOpcode::Text, text);
    return;
  }
  // A text queued behind another needs no wake: the HTTP thread was woken for the first,
  // and comes back for the rest while any wait.
  if (first) wake();
}

void HttpServer::drop_texts_locked(const std::string& token) {
  if (auto q = texts_.find(token); q != texts_.end()) {
    waiting_texts_ -= q->second.texts.size();
    texts_.erase(q);
  }
}

void HttpServer::push_text_locked(TextQueue& q, std::string text) {
  q.bytes += text.size();
  if (q.account) q.account->add(text.size());
  q.texts.push_back(std::move(text));
  ++waiting_texts_;
  // The newest text stays, however large: the oldest go first, and all of them once the
  // requester holds more than its share.
  while (q.texts.size() > 1 &&
         (q.texts.size() > kMaxQueuedTexts || q.bytes > kMaxQueuedTextBytes || (q.account && q.account->over()))) {
    const std::size_t n = q.texts.front().size();
    q.texts.pop_front();
    --waiting_texts_;
    q.bytes -= n;
    if (q.account) q.account->release(n);
    ++q.dropped;
    ++dropped_texts_;
  }
}

std::size_t HttpServer::queued_texts(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto q = texts_.find(token);
  return q == texts_.end() ? 0 : q->second.texts.size();
}

httpkit::ConnId HttpServer::find_ws_conn(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ws_map_.find(token);
  return it == ws_map_.end() ? 0 : it->second;
}

std::vector<httpkit::ConnId> HttpServer::find_login_conns(const std::string& session_id) {
  std::vector<httpkit::ConnId> conns;
  if (session_id.empty()) return conns;
  mgr_.for_each_connection([&](httpkit::ConnId c) {
    if (mgr_.label(c) == session_id) conns.push_back(c);
  });
  return conns;
}

int HttpServer::run(int& sleep_ms) {
  t_polling_server = this;
  // The pass waits inside the kit's poll rather than in a sleep: requests are served the
  // moment they arrive, and what other threads queue (replies, texts, media buffers) or a
  // finished stream write wakes the poll, so the pass that sends it follows at once.
  sleep_ms = 0;
  mgr_.poll(kPollMs);
  bool more = drain_outbox();
  more = deliver_texts() || more;
  reap();
  {
    // Copied again only when a stream came or went, not on every pass: a live play's
    // every picture makes a pass.
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_changed_) {
      flv_streams_ = flv_map_;
      yuv_streams_ = yuv_map_;
      streams_changed_ = false;
    }
  }
  deliver_streams(flv_streams_, false);
  deliver_streams(yuv_streams_, true);
  // What a turn left waiting goes in the next pass, after the events ready by then.
  if (more) mgr_.wake();
  return 0;
}

bool HttpServer::drain_outbox() {
  std::deque<OutboxEntry> entries;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    while (!outbox_.empty() && bytes < kTurnReplyBytes) {
      bytes += outbox_.front().body.size();
      entries.push_back(std::move(outbox_.front()));
      outbox_.pop_front();
    }
    more = !outbox_.empty();
  }
  for (OutboxEntry& e : entries) {
    switch (e.kind) {
      case OutboxEntry::Kind::Reply:
        send_now(e.conn, e.status, e.headers, e.body);
        break;
      case OutboxEntry::Kind::LoginReply:
        send_login_reply_now(e.key, e.body);
        break;
      case OutboxEntry::Kind::EndSession:
        end_session_now(e.key);
        break;
    }
  }
  return more;
}

bool HttpServer::deliver_texts() {
  if (waiting_texts_.load() == 0) return false;
  struct Text {
    httpkit::ConnId conn;
    std::string text;
  };
  std::vector<Text> out;
  std::vector<std::pair<std::string, std::uint64_t>> dropped;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [token, q] : texts_) {
      if (q.dropped != 0) {
        dropped.emplace_back(token, q.dropped);
        q.dropped = 0;
      }
      std::size_t n = 0, bytes = 0;
      while (!q.texts.empty() && n < kTurnTexts && bytes < kTurnTextBytes) {
        const std::size_t size = q.texts.front().size();
        out.push_back(Text{q.conn, std::move(q.texts.front())});
        q.texts.pop_front();
        --waiting_texts_;
        q.bytes -= size;
        if (q.account) q.account->release(size);
        ++n;
        bytes += size;
      }
      more = more || !q.texts.empty();
    }
  }
  for (const auto& [token, count] : dropped) {
    VYLOG_DEBUG(vylog_logger(), "HttpServer::deliver_texts.. %llu texts dropped, session_id=%s",
                static_cast<unsigned long long>(count), text::short_id(token).c_str());
  }
  for (const Text& t : out) {
    if (mgr_.is_open(t.conn)) mgr_.ws_send(t.conn, httpkit::WsOpcode::Text, t.text);
  }
  return more;
}

void HttpServer::reap() {
  std::vector<std::unique_ptr<Handler>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->state() == Handler::State::Replied) {
        done.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed outside the mutex: a destructor may wait for a delivery in progress, and
  // that delivery queues its reply under this mutex.
  done.clear();
}

void HttpServer::deliver_streams(const ConnMap& map, bool websocket) {
  for (const auto& [play_id, conn] : map) {
    // One buffer at a time per connection: the next leaves only once the last is out.
    if (!mgr_.is_open(conn) || mgr_.write_in_flight(conn)) continue;
    std::unique_ptr<PlayBuffer> buf;
    if (plays_.pop_ready_buffer(play_id, buf) != 0 || !buf) continue;
    if (!websocket && buf->held) {
      // Raw bytes have no gathered send: the held picture is packed behind its head.
      const std::size_t head = buf->length;
      std::vector<std::uint8_t> packed(head + i420_size(buf->width, buf->height));
      std::copy(buf->data.begin(), buf->data.begin() + static_cast<std::ptrdiff_t>(head), packed.begin());
      pack_i420(buf->planes, buf->width, buf->height, packed.data() + head);
      buf->data.swap(packed);
      buf->length = buf->data.size();
      buf->held.reset();
      buf->held_bytes = 0;
    }
    const void* data = buf->data.data();
    std::size_t len = buf->length <= buf->data.size() ? buf->length : buf->data.size();
    // The buffer is borrowed until the write is done; then it goes back to its play, or
    // is freed when the play has gone meanwhile.
    auto holder = std::make_shared<std::unique_ptr<PlayBuffer>>(std::move(buf));
    std::string id = play_id;
    httpkit::WriteDone done = [this, holder, id] {
      if (!*holder) return;
      std::shared_ptr<Play> play = plays_.get_play(id);
      bool more = false;
      if (play) {
        play->return_buffer(std::move(*holder));
        more = play->ready_buffers() > 0;
      } else {
        holder->reset();
      }
      // The connection may take its next buffer now, if its play has one queued: one
      // queued later wakes the thread itself (the kit runs what is left at its end, when
      // it must not be called any more).
      if (more && !tearing_down_) mgr_.wake();
    };
    const PlayBuffer& b = **holder;
    if (websocket && b.held) {
      // A held picture: its head, then the decoder's rows as they lie.
      std::vector<httpkit::Manager::Piece> pieces{{data, len}};
      for_each_i420_run(b.planes, b.width, b.height, [&pieces](const std::uint8_t* p, std::size_t n) {
        pieces.push_back({p, n});
      });
      mgr_.ws_send_gathered(conn, httpkit::WsOpcode::Binary, pieces, std::move(done));
    } else if (websocket) {
      mgr_.ws_send_borrowed(conn, httpkit::WsOpcode::Binary, data, len, std::move(done));
    } else {
      mgr_.write_raw_borrowed(conn, data, len, std::move(done));
    }
  }
}

}  // namespace gw
