// The gateway's local HTTP and WebSocket server. Its own thread (the HTTP thread) polls
// the kit, routes requests, delivers stream buffers and sends what other threads queue
// in its outbox; no other thread touches a connection. It is given the session, play and
// download managers it routes to; handlers get them (and the server as their replier and
// event sink) through a HandlerContext.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/page.h"
#include "core/memory_budget.h"
#include "core/task.h"
#include "core/work_queue.h"
#include "handlers/handler.h"
#include "http/dispatch.h"
#include "httpkit/httpkit.h"

namespace gw {

class RequestParams;
class HttpServer;
class SessionManager;
class PlayManager;
class DownloadManager;

// The callback given to the kit's listener: hands every event to `server`.
void http_server_event_cb(httpkit::ConnId conn, httpkit::Event ev, const httpkit::EventData& data, HttpServer* server);

class HttpServer : public Task, public Replier, public EventSink {
 public:
  // A session's WebSocket texts (notifications, play and download events) wait for the
  // HTTP thread in a queue of their own, counted in the memory of the session's requester.
  // Past these bounds the oldest waiting texts are dropped (and counted), so that a
  // platform flooding its session costs the gateway no more than this.
  static constexpr std::size_t kMaxQueuedTexts = 4096;
  static constexpr std::size_t kMaxQueuedTextBytes = 1024 * 1024;
  // What one pass of the HTTP thread sends at most of one session's texts, and of the
  // queued replies of all requests (a larger text or reply still goes whole): every page's
  // texts, replies and streams have their turn in each pass, however much one has waiting.
  static constexpr std::size_t kTurnTexts = 64;
  static constexpr std::size_t kTurnTextBytes = 64 * 1024;
  static constexpr std::size_t kTurnReplyBytes = 1024 * 1024;
  // How much lower the thread converting large answers runs (its niceness).
  static constexpr int kConversionNice = 10;

  // The managers must outlive the server.
  HttpServer(int port, SessionManager& sessions, PlayManager& plays, DownloadManager& downloads,
             httpkit::Limits limits = {});
  ~HttpServer() override;

  // Opens the listener on http://ADDRESS:PORT: 0, or -1 after the two error log lines.
  int start(const std::string& address);
  // The bound port (useful when the server was made with port 0).
  int local_port() const;
  // Directory served for "/apidoc/..." (default: "apidoc", taken from the current
  // directory, which main() sets to the program's own).
  void set_static_root(std::string root) { static_root_ = std::move(root); }
  // The pages that may use the microphone (default: none); set before the thread starts.
  void set_microphone_origins(MicrophoneOrigins origins) { microphone_origins_ = std::move(origins); }
  // Consulted after the fixed dispatch table; set before the thread starts.
  void add_route(std::string uri, HandlerFactory make);

  // Any thread. The body is sent verbatim, never used as a format.
  void send_http_reply(httpkit::ConnId conn, int status, std::string headers, std::string body) override;
  // Any thread: status 200 and the header block to every open connection labelled with
  // the session id (the pending login requests of that session).
  void send_login_reply(const std::string& session_id, std::string body);
  // Any thread: a text message on the session's WebSocket, or nothing without one.
  void send_ws_text(const std::string& token, std::string text) override;
  // Any thread: a session has been removed. On the HTTP thread its plays and downloads
  // are removed and its WebSocket, if any, is closed.
  void end_session(const std::string& token);
  // Any thread: a play queued a buffer; the HTTP thread delivers it now.
  void media_ready() override { wake(); }
  // Any thread: ends the HTTP thread's wait in the kit's poll.
  void wake() override;

  // HTTP thread only.
  httpkit::ConnId find_ws_conn(const std::string& token);
  std::vector<httpkit::ConnId> find_login_conns(const std::string& session_id);
  // Any thread: the texts of a session waiting to be sent, and the texts dropped so far
  // from full queues.
  std::size_t queued_texts(const std::string& token);
  std::uint64_t dropped_texts() const { return dropped_texts_.load(); }
  // Any thread: large answers turned into replies (see Handler::kConvertAsideBytes).
  WorkQueue& conversions() { return conversions_; }

 protected:
  int run(int& sleep_ms) override;

 private:
  friend void http_server_event_cb(httpkit::ConnId, httpkit::Event, const httpkit::EventData&, HttpServer*);

  struct OutboxEntry {
    enum class Kind { Reply, LoginReply, EndSession };
    Kind kind = Kind::Reply;
    httpkit::ConnId conn = 0;
    int status = 200;
    std::string headers;
    std::string key;  // session id (login reply) or token (session end)
    std::string body;
  };
  using ConnMap = std::map<std::string, httpkit::ConnId>;
  // The texts waiting for one session's WebSocket; bytes counted in `account`.
  struct TextQueue {
    httpkit::ConnId conn = 0;
    std::deque<std::string> texts;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;  // since the HTTP thread last logged them
    std::shared_ptr<MemoryBudget::Account> account;
    TextQueue() = default;
    TextQueue(const TextQueue&) = delete;
    TextQueue& operator=(const TextQueue&) = delete;
    ~TextQueue() {
      if (account) account->release(bytes);
    }
  };
  // Appends a text within the queue's bounds. Callers hold mutex_.
  void push_text_locked(TextQueue& q, std::string text);
  // Drops the session's queue with whatever texts wait in it. Callers hold mutex_.
  void drop_texts_locked(const std::string& token);

  bool on_http_thread() const;
  void on_mg_event_handler(httpkit::ConnId conn, httpkit::Event ev, const httpkit::EventData& data);
  void on_http_msg(httpkit::ConnId conn, const httpkit::Request& req);
  void on_ws_msg(httpkit::ConnId conn, const httpkit::WsMessage& msg);
  void on_close(httpkit::ConnId conn);
  void answer(httpkit::ConnId conn, const std::string& jsonp_name, int result);
  // The router's own answer with the header block, sent from the views where it can be.
  void send_router_reply(httpkit::ConnId conn, int status, std::string_view body);

  int handle_ws_upgrade(httpkit::ConnId conn, const httpkit::Request& req, const RequestParams& params);
  // `requester`: who asks (http/requester.h), whose share the session counts in.
  int handle_login(httpkit::ConnId conn, const RequestParams& params, std::string requester);
  int handle_stream_flv(httpkit::ConnId conn, const RequestParams& params);
  int handle_stream2_flv(httpkit::ConnId conn, const RequestParams& params);
  int handle_api(httpkit::ConnId conn, const httpkit::Request& req, const RequestParams& params,
                 const std::string& jsonp_name);
  void serve_apidoc(httpkit::ConnId conn, const httpkit::Request& req);

  void send_now(httpkit::ConnId conn, int status, const std::string& headers, const std::string& body);
  void send_login_reply_now(const std::string& session_id, const std::string& body);
  void end_session_now(const std::string& token);
  // HTTP thread: the plays, then the downloads of a session that has gone.
  void remove_session_media(const std::string& token);
  // Sends the replies and other entries queued by other threads, in order, up to the
  // pass's turn; true when some were left for the next pass.
  bool drain_outbox();
  // Sends one turn of each session's queued texts; true when some were left.
  bool deliver_texts();
  void reap();
  void deliver_streams(const ConnMap& map, bool websocket);
  // Enters play id -> connection in a stream map. A play streams to one connection: one
  // attached before is closed, and the new one starts at the stream's header.
  void attach_stream(ConnMap& map, const std::string& play_id, httpkit::ConnId conn);
  void push_outbox(OutboxEntry entry);
  static std::string take_entry(ConnMap& map, httpkit::ConnId conn);

  int port_;
  SessionManager& sessions_;
  PlayManager& plays_;
  DownloadManager& downloads_;
  std::atomic<unsigned> next_handler_id_{1};
  MicrophoneOrigins microphone_origins_;  // before handlers_, which refers to it
  // Stopped by the destructor before anything its jobs reach (this server) goes. Its
  // thread yields the CPU to the threads that serve every page.
  WorkQueue conversions_{kConversionNice};
  const HandlerContext handlers_;
  std::string static_root_ = "apidoc";
  httpkit::Manager mgr_;
  std::vector<Route> extra_routes_;

  // Lock discipline: mutex_ guards the three maps, the pending list, the outbox and the
  // text queues. It is a leaf: while it is held nothing else is called (but a memory
  // account's counters), and no handler is destroyed.
  std::mutex mutex_;
  ConnMap ws_map_;   // session token -> its notification WebSocket
  std::map<std::string, TextQueue> texts_;  // session token -> its texts, while ws_map_ has it
  std::atomic<std::uint64_t> dropped_texts_{0};
  // Texts in all of texts_ (written under mutex_): a pass with none takes no lock for them.
  std::atomic<std::size_t> waiting_texts_{0};
  ConnMap flv_map_;  // play id -> HTTP connection streaming FLV
  ConnMap yuv_map_;  // play id -> WebSocket streaming I420 pictures
  std::list<std::unique_ptr<Handler>> pending_;
  std::deque<OutboxEntry> outbox_;
  // flv_map_ or yuv_map_ changed since the HTTP thread last copied them.
  bool streams_changed_ = true;
  // The HTTP thread's copies of flv_map_ and yuv_map_, which a pass walks while the kit's
  // calls it makes may change the maps (a connection that closes in a send).
  ConnMap flv_streams_;
  ConnMap yuv_streams_;
  // Set by the destructor once the thread has stopped; read by the kit's write callbacks,
  // which then run on the same thread.
  bool tearing_down_ = false;
};

}  // namespace gw
