// The HTTP server with its thread running: replies queued from other threads, the reap of
// replied handlers, handlers of closed connections, stream delivery and the login route.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/replies.h"
#include "app/gateway.h"
#include "test_client.h"

namespace gw {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_handlers_alive{0};

// A session whose requests the test answers by hand, from the test's own thread.
class ScriptedSession : public Session {
 public:
  ScriptedSession() : Session(kClient) {}
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_.size();
  }
  // Delivers the oldest queued request the way the session thread does: through the
  // sink's slot. False when nothing was queued.
  bool answer_next(int error, const std::string& response) {
    SessionRequest entry;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) return false;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    entry.request->response = response;
    deliver(entry, error);
    return true;
  }
};

// Queues one platform request and replies with its response text.
class EchoHandler : public Handler {
 public:
  EchoHandler(const HandlerContext& context, const std::string& uri, const std::string& token, httpkit::ConnId conn)
      : Handler(context, uri, token, conn) {
    ++g_handlers_alive;
  }
  ~EchoHandler() override { --g_handlers_alive; }
  int start(const RequestParams&) override {
    auto req = std::make_unique<PlatformRequest>();
    req->request = "<M/>";
    return queue_request(std::move(req), 0);
  }
  int make_reply(PlatformRequest& request, int&, std::string& body) override {
    body = "{\"echo\":\"" + request.response + "\"}";
    return 0;
  }
};

// Queues one platform request whose answer is turned into its reply by a converter that
// waits until the test lets it go, and needs nothing of the handler.
std::atomic<bool> g_convert_released{false};
std::atomic<int> g_converting{0};
class SlowConversionHandler : public EchoHandler {
 public:
  using EchoHandler::EchoHandler;
  AnswerConverter converter() const override {
    return [](const std::string& response, int&, std::string& body) {
      ++g_converting;
      while (!g_convert_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      body = "{\"length\":" + std::to_string(response.size()) + "}";
      return 0;
    };
  }
};

// Replies at once from start().
class AtOnceHandler : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams&) override {
    reply_now("{\"msg\":\"OK\", \"id\":%u}", id());
    return 0;
  }
};

class TestPlay : public Play {
 public:
  TestPlay(std::shared_ptr<Session> s, EventSink& events) : Play(std::move(s), kRecorded, events) {}
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The limit only guards against a hang: a loaded machine may take seconds to get there.
template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = 30000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The gateway with only its HTTP thread running: the test answers the session's requests
// and drives the plays itself.
class HttpServerTest : public testing::Test {
 protected:
  // The HTTP kit's limits the gateway runs with.
  virtual httpkit::Limits limits() const { return {}; }
  void SetUp() override {
    gateway_ = std::make_unique<Gateway>(0, limits());
    http().add_route("/zenoth/test/echo",
                     [](const HandlerContext& ctx, const std::string& u, const std::string& t, httpkit::ConnId c) {
                       return std::unique_ptr<Handler>(new EchoHandler(ctx, u, t, c));
                     });
    http().add_route("/zenoth/test/slow",
                     [](const HandlerContext& ctx, const std::string& u, const std::string& t, httpkit::ConnId c) {
                       return std::unique_ptr<Handler>(new SlowConversionHandler(ctx, u, t, c));
                     });
    http().add_route("/zenoth/test/now",
                     [](const HandlerContext& ctx, const std::string& u, const std::string& t, httpkit::ConnId c) {
                       return std::unique_ptr<Handler>(new AtOnceHandler(ctx, u, t, c));
                     });
    ASSERT_EQ(0, gateway_->listen("127.0.0.1"));
    port_ = http().local_port();
    session_ = std::make_shared<ScriptedSession>();
    ASSERT_EQ(32u, session_->id().size());
    session_->open();
    sessions().add_session(session_);
    http().open();
  }
  void TearDown() override {
    gateway_.reset();
    session_.reset();
    EXPECT_EQ(0, g_handlers_alive.load());
  }
  std::string token() const { return session_->id(); }
  HttpServer& http() { return gateway_->http(); }
  SessionManager& sessions() { return gateway_->sessions(); }
  PlayManager& plays() { return gateway_->plays(); }
  std::shared_ptr<TestPlay> make_play(std::shared_ptr<Session> session) {
    return std::make_shared<TestPlay>(std::move(session), *gateway_);
  }

  std::unique_ptr<Gateway> gateway_;
  int port_ = 0;
  std::shared_ptr<ScriptedSession> session_;
};

TEST_F(HttpServerTest, LateRepliesFromAnotherThreadAreSentAndTheirHandlersReaped) {
  struct Case {
    const char* query;
    int error;
    std::string body;
  } cases[] = {
      {"", 0, "{\"echo\":\"hi\"}"},
      {"&callback=cb", 0, "cb('{\"echo\":\"hi\"}')"},
      {"", -3005, "{\"errcode\":\"-3005\",\"msg\": \"failed\"}"},
      {"&callback=a.b", 17, "a.b('{\"errcode\":\"17\",\"msg\": \"failed\"}')"},
  };
  gwtest::RawClient client(port_);  // one keep-alive connection for all cases
  ASSERT_TRUE(client.ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send_all(get("/zenoth/test/echo?token=" + token() + c.query)));
    ASSERT_TRUE(wait_for([&] { return session_->queued() == 1; })) << c.body;
    EXPECT_EQ(1, g_handlers_alive.load());
    std::thread other([&] { EXPECT_TRUE(session_->answer_next(c.error, "hi")); });
    other.join();
    std::string reply = client.read_reply();
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(c.body, gwtest::body_of(reply));
    EXPECT_TRUE(wait_for([] { return g_handlers_alive.load() == 0; })) << "handler not reaped";
  }
}

TEST_F(HttpServerTest, ImmediateRepliesCarryConsecutiveHandlerIds) {
  gwtest::RawClient client(port_);
  ASSERT_TRUE(client.send_all(get("/zenoth/test/now?token=" + token())));
  std::string first = gwtest::body_of(client.read_reply());
  ASSERT_TRUE(client.send_all(get("/zenoth/test/now?token=" + token())));
  std::string second = gwtest::body_of(client.read_reply());
  unsigned a = 0, b = 0;
  ASSERT_EQ(1, std::sscanf(first.c_str(), "{\"msg\":\"OK\", \"id\":%u}", &a)) << first;
  ASSERT_EQ(1, std::sscanf(second.c_str(), "{\"msg\":\"OK\", \"id\":%u}", &b)) << second;
  EXPECT_EQ(a + 1, b);
}

TEST_F(HttpServerTest, ClosingTheConnectionDeletesTheWaitingHandlerAndDropsItsRequest) {
  {
    gwtest::RawClient client(port_);
    ASSERT_TRUE(client.send_all(get("/zenoth/test/echo?token=" + token())));
    ASSERT_TRUE(wait_for([&] { return session_->queued() == 1; }));
  }
  // The handler's own destructor runs before the base one takes its request back: both are
  // awaited, or the queue is looked at between the two.
  EXPECT_TRUE(wait_for([&] { return g_handlers_alive.load() == 0 && session_->queued() == 0; }))
      << g_handlers_alive.load() << " handlers, " << session_->queued() << " requests";
  EXPECT_FALSE(session_->answer_next(0, "late"));
}

// A large answer is turned into its reply away from the session thread: the delivery
// returns at once, and a page that leaves meanwhile has its handler deleted without
// waiting for the conversion.
TEST_F(HttpServerTest, LargeAnswersAreConvertedAsideAndALeavingPageWaitsForNone) {
  const std::string answer(Handler::kConvertAsideBytes, 'x');
  for (const bool leave : {false, true}) {
    g_convert_released = false;
    g_converting = 0;
    auto client = std::make_unique<gwtest::RawClient>(port_);
    ASSERT_TRUE(client->send_all(get("/zenoth/test/slow?token=" + token())));
    ASSERT_TRUE(wait_for([&] { return session_->queued() == 1; }));
    std::atomic<bool> delivered{false};
    std::thread session_thread([&] {
      EXPECT_TRUE(session_->answer_next(0, answer));
      delivered = true;
    });
    EXPECT_TRUE(wait_for([&] { return delivered && g_converting == 1; })) << "the delivery waited";
    if (leave) {
      client.reset();
      EXPECT_TRUE(wait_for([] { return g_handlers_alive.load() == 0; })) << "the handler's deletion waited";
      EXPECT_EQ(1, g_converting.load());
    }
    g_convert_released = true;
    session_thread.join();
    if (!leave) {
      std::string reply = client->read_reply();
      EXPECT_EQ("{\"length\":" + std::to_string(answer.size()) + "}", gwtest::body_of(reply));
      EXPECT_TRUE(wait_for([] { return g_handlers_alive.load() == 0; })) << "handler not reaped";
    }
  }
  EXPECT_TRUE(wait_for([&] { return http().conversions().done() == 2; }));
}

TEST_F(HttpServerTest, RefusedRequestsUseTheFixedTexts) {
  struct Case {
    std::string target;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"/zenoth/CAS/C_CAS_QueryDomainRoad", "HTTP/1.1 200 OK", "{\"errcode\": -1102,\"msg\": \"err\"}"},
      {"/zenoth/CAS/C_CAS_QueryDomainRoad?token=0123", "HTTP/1.1 200 OK", "{\"errcode\": -1101,\"msg\": \"err\"}"},
      {"/zenoth/nothing?token=" + token(), "HTTP/1.1 404 Not Found", "page not find"},
      {"/zenoth/nothing?token=" + token() + "&callback=f", "HTTP/1.1 404 Not Found", "f('page not find')"},
      {"/zenoth/nothing?callback=alert(1)", "HTTP/1.1 200 OK", "{\"errcode\": -1102,\"msg\": \"err\"}"},
      {"/zenoth/CAS/C_CAS_QueryDomainRoad?callback=cb", "HTTP/1.1 200 OK",
       "cb('{\"errcode\": -1102,\"msg\": \"err\"}')"},
      {"/zenoth/stream.flv?token=x&puid=p&idx=0", "HTTP/1.1 401 Unauthorized", "object not find"},
      {"/zenoth/stream.flv?token=x&puid=p", "HTTP/1.1 200 OK", "{\"errcode\": -1102,\"msg\": \"err\"}"},
      {"/stream2.flv?playID=nope", "HTTP/1.1 404 Not Found", "page not find"},
      // A known session, a handler whose start refuses: its code in the same form.
      {"/zenoth/stopPlay2?token=" + token(), "HTTP/1.1 200 OK", "{\"errcode\": -1102,\"msg\": \"err\"}"},
      // A NUL byte in any value, even one the command never reads: refused before routing.
      {"/zenoth/test/now?token=" + token() + "&unused=a%00b", "HTTP/1.1 200 OK",
       "{\"errcode\": -1102,\"msg\": \"err\"}"},
      {"/zenoth/login?address=a&port=1&user=alice%00admin&password=p", "HTTP/1.1 200 OK",
       "{\"errcode\": -1102,\"msg\": \"err\"}"},
  };
  gwtest::RawClient client(port_);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send_all(get(c.target)));
    std::string reply = client.read_reply();
    EXPECT_EQ(0u, reply.find(c.status_line + "\r\n" + kHeaderBlock)) << c.target << "\n" << reply;
    EXPECT_EQ(c.body, gwtest::body_of(reply)) << c.target;
  }
}

TEST_F(HttpServerTest, StreamBuffersLeaveInOrderAndGoBackToTheirPlay) {
  auto p = make_play(session_);
  std::string id = p->id();
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_unique<PlayBuffer>();
    b->data.assign(7, 0);
    std::string text = "frame" + std::to_string(i);
    std::copy(text.begin(), text.end(), b->data.begin());
    b->length = text.size();
    expected += text;
    p->push_playload_frame(std::move(b));
  }
  plays().insert_play(p);
  {
    gwtest::RawClient client(port_);
    ASSERT_TRUE(client.send_all(get("/stream2.flv?playID=" + id)));
    EXPECT_EQ(kFlvHead, client.read_n(268));
    EXPECT_EQ(expected, client.read_n(expected.size()));
    EXPECT_TRUE(wait_for([&] { return p->free_buffers() == 3; }));
  }
  // The stream's close removes its play.
  EXPECT_TRUE(wait_for([&] { return plays().get_play(id) == nullptr; }));
}

TEST_F(HttpServerTest, LoginGoesThroughTheFactoryAndWaitsForItsReply) {
  // The factory runs on the HTTP thread; what it saw is handed over under this mutex.
  std::mutex made_mutex;
  std::shared_ptr<ScriptedSession> made;
  LoginParams seen;
  sessions().set_session_factory(1, [&](const LoginParams& login, std::shared_ptr<Session>& out) {
    std::lock_guard<std::mutex> lock(made_mutex);
    seen = login;
    made = std::make_shared<ScriptedSession>();
    out = made;
    return 0;
  });
  auto made_now = [&] {
    std::lock_guard<std::mutex> lock(made_mutex);
    return made;
  };
  gwtest::RawClient missing(port_);
  ASSERT_TRUE(missing.send_all(get("/zenoth/login?address=a&port=1&user=u")));
  EXPECT_EQ("{\"errcode\": -1102,\"msg\": \"err\"}", gwtest::body_of(missing.read_reply()));
  ASSERT_TRUE(missing.send_all(get("/zenoth/login?address=a&port=1&user=u&password=p&platform=2")));
  EXPECT_EQ("{\"errcode\": -1104,\"msg\": \"err\"}", gwtest::body_of(missing.read_reply()));
  ASSERT_TRUE(missing.send_all(get("/zenoth/login?address=a&port=1&user=u&password=p&platform=3")));
  EXPECT_EQ("{\"errcode\": -1102,\"msg\": \"err\"}", gwtest::body_of(missing.read_reply()));

  gwtest::RawClient client(port_);
  ASSERT_TRUE(client.send_all(
      "GET /zenoth/login?address=10.0.0.1&port=9988&user=u&password=p%26q&fixaddr=1&callback=cb HTTP/1.1\r\n"
      "Host: t\r\nOrigin: HTTP://Page.Example:8080\r\nSec-Fetch-Site: cross-site\r\n\r\n"));
  ASSERT_TRUE(wait_for([&] {
    auto m = made_now();
    return m != nullptr && sessions().find_session(m->id()) != nullptr;
  }));
  const std::shared_ptr<ScriptedSession> session = made_now();
  LoginParams login;
  {
    std::lock_guard<std::mutex> lock(made_mutex);
    login = seen;
  }
  EXPECT_EQ("10.0.0.1", login.address);
  EXPECT_EQ(9988, login.port);
  EXPECT_EQ("p&q", session->login().password);
  EXPECT_EQ("system", session->login().epid);
  EXPECT_TRUE(session->login().fixed_address);
  EXPECT_EQ("http://page.example:8080", login.requester);  // whose share the session counts in
  EXPECT_EQ("cb", session->jsonp_name());
  std::string body = "cb('{\"msg\": \"OK\",\"token\": \"" + session->id() + "\"}')";
  std::thread other([&] { http().send_login_reply(session->id(), body); });
  other.join();
  std::string reply = client.read_reply();
  EXPECT_EQ(0u, reply.find(std::string("HTTP/1.1 200 OK\r\n") + kHeaderBlock));
  EXPECT_EQ(body, gwtest::body_of(reply));
}

using gwtest::read_head;
using gwtest::ws_frame;
using gwtest::ws_handshake;
using gwtest::ws_read;

TEST_F(HttpServerTest, SessionWebSocketEchoesNotifiesAndItsCloseRemovesTheSession) {
  auto other_session = std::make_shared<ScriptedSession>();
  sessions().add_session(other_session);
  auto mine = make_play(session_);
  auto theirs = make_play(other_session);
  std::string my_play = mine->id(), their_play = theirs->id();
  plays().insert_play(std::move(mine));
  plays().insert_play(std::move(theirs));
  {
    gwtest::RawClient ws(port_);
    ASSERT_TRUE(ws.send_all(ws_handshake("/?token=" + token())));
    ASSERT_EQ(0u, read_head(ws).find("HTTP/1.1 101"));

    // A second WebSocket for the same session is refused.
    gwtest::RawClient second(port_);
    ASSERT_TRUE(second.send_all(ws_handshake("/?token=" + token())));
    std::string refused = second.read_reply();
    EXPECT_EQ(0u, refused.find("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ("page not find", gwtest::body_of(refused));

    // Whatever the page sends comes back unchanged, with its own opcode.
    ASSERT_TRUE(ws.send_all(ws_frame(1, "hello")));
    EXPECT_EQ(std::make_pair(1, std::string("hello")), ws_read(ws));
    ASSERT_TRUE(ws.send_all(ws_frame(2, std::string("\x00\x01\xff", 3))));
    EXPECT_EQ(std::make_pair(2, std::string("\x00\x01\xff", 3)), ws_read(ws));

    // Notifications from other threads go out as text messages; other tokens go nowhere.
    std::thread notifier([&] {
      http().send_ws_text(other_session->id(), "<M Type=\"lost\"/>");
      http().send_ws_text(token(), "<M Type=\"PlayEvent\"/>");
    });
    notifier.join();
    EXPECT_EQ(std::make_pair(1, std::string("<M Type=\"PlayEvent\"/>")), ws_read(ws));
  }
  // The session ends first; its plays are swept after.
  EXPECT_TRUE(wait_for([&] { return sessions().find_session(token()) == nullptr; }));
  EXPECT_TRUE(wait_for([&] { return plays().get_play(my_play) == nullptr; }));
  EXPECT_NE(nullptr, plays().get_play(their_play));
  EXPECT_NE(nullptr, sessions().find_session(other_session->id()));
}

// A play whose sweep lets in another play of its session at that very moment, as the
// session thread does when the answer that starts a play comes just then.
class SweptPlay : public TestPlay {
 public:
  SweptPlay(std::shared_ptr<Session> s, EventSink& events, PlayManager& plays)
      : TestPlay(std::move(s), events), events_(events), plays_(plays) {}
  int close() override {
    if (!late) {
      late = std::make_shared<TestPlay>(session(), events_);
      late_entered = plays_.insert_play(late);
    }
    return TestPlay::close();
  }
  std::shared_ptr<TestPlay> late;  // read once late_entered is set
  std::atomic<int> late_entered{1};

 private:
  EventSink& events_;
  PlayManager& plays_;
};

// The page's WebSocket closes while a play of its session is being entered: the session
// ends before its plays are swept, so the play entered meanwhile is refused, and nothing of
// the session outlives it.
TEST_F(HttpServerTest, APlayEnteredWhileTheSessionsWebSocketClosesDoesNotOutliveIt) {
  auto swept = std::make_shared<SweptPlay>(session_, *gateway_, plays());
  ASSERT_EQ(0, plays().insert_play(swept));
  {
    gwtest::RawClient ws(port_);
    ASSERT_TRUE(ws.send_all(ws_handshake("/?token=" + token())));
    ASSERT_EQ(0u, read_head(ws).find("HTTP/1.1 101"));
  }
  ASSERT_TRUE(wait_for([&] { return swept->late_entered != 1; }));
  EXPECT_EQ(-1, swept->late_entered);
  EXPECT_EQ(nullptr, sessions().find_session(token()));
  EXPECT_EQ(0u, plays().play_count());
  swept->late->close();
}

// With the HTTP thread away, a session's texts wait in a queue that keeps the newest within
// its bounds, in number and in bytes, counts what it dropped, and counts what it holds in
// the memory of the session's requester; back, the thread sends what was kept, in order.
TEST_F(HttpServerTest, ASessionsWaitingTextsKeepTheNewestWithinTheirBoundsAndCountInItsMemory) {
  gwtest::RawClient ws(port_);
  ASSERT_TRUE(ws.send_all(ws_handshake("/?token=" + token())));
  ASSERT_EQ(0u, read_head(ws).find("HTTP/1.1 101"));
  http().stop();
  const std::size_t held = gateway_->budget().held();
  struct Case {
    std::size_t count, size, kept;
  };
  const std::size_t big = HttpServer::kMaxQueuedTextBytes / 3 - 16;
  std::uint64_t dropped = http().dropped_texts();
  for (const Case& c : {Case{5, big, 3}, Case{HttpServer::kMaxQueuedTexts + 100, 8, HttpServer::kMaxQueuedTexts}}) {
    std::thread other([&] {
      for (std::size_t i = 0; i < c.count; ++i) {
        std::string text = std::to_string(i);
        http().send_ws_text(token(), text + std::string(c.size - text.size(), '.'));
      }
    });
    other.join();
    // The texts of the case before are the oldest: they went first.
    EXPECT_EQ(c.kept, http().queued_texts(token())) << c.size;
    EXPECT_EQ(c.kept * c.size, gateway_->budget().held() - held) << c.size;
    dropped += c.count - c.kept + (c.size == 8 ? 3 : 0);
    EXPECT_EQ(dropped, http().dropped_texts()) << c.size;
  }
  http().open();
  for (std::size_t i = 100; i < 100 + HttpServer::kMaxQueuedTexts; ++i) {
    auto [opcode, text] = ws_read(ws);
    ASSERT_EQ(1, opcode) << i;
    ASSERT_EQ(std::to_string(i), text.substr(0, text.find('.'))) << i;
  }
  EXPECT_TRUE(wait_for([&] { return gateway_->budget().held() == held; }));
}

std::unique_ptr<PlayBuffer> small_buffer(const std::string& text) {
  auto b = std::make_unique<PlayBuffer>();
  b->data.assign(text.begin(), text.end());
  b->length = text.size();
  return b;
}

TEST_F(HttpServerTest, PictureStreamSendsOneBinaryMessagePerBuffer) {
  auto p = make_play(session_);
  std::string id = p->id();
  plays().insert_play(p);
  {
    gwtest::RawClient ws(port_);
    ASSERT_TRUE(ws.send_all(ws_handshake("/stream2.yuv?playID=" + id)));
    ASSERT_EQ(0u, read_head(ws).find("HTTP/1.1 101"));
    p->push_playload_frame(small_buffer("picture-1"));
    p->push_playload_frame(small_buffer("picture-2"));
    EXPECT_EQ(std::make_pair(2, std::string("picture-1")), ws_read(ws));
    EXPECT_EQ(std::make_pair(2, std::string("picture-2")), ws_read(ws));
    EXPECT_TRUE(wait_for([&] { return p->free_buffers() == 2; }));
  }
  EXPECT_TRUE(wait_for([&] { return plays().get_play(id) == nullptr; }));
}

// Pictures held from the decoder go out as one message each: the head the buffer holds,
// then the planes' rows as they lie in memory. Every hold is released once: after its
// send, or when the page goes while pictures are queued or being written.
std::atomic<int> g_held{0};
std::atomic<int> g_released{0};

std::unique_ptr<PlayBuffer> held_buffer(const std::vector<std::uint8_t>& memory, std::uint8_t mark) {
  auto b = std::make_unique<PlayBuffer>(12);
  b->data = {'#', '#', '#', '2', 6, 0, 2, 0, 18, 0, 0, 0};  // 6 x 2, 18 bytes
  b->data[0] = mark;
  b->length = 12;
  ++g_held;
  b->held = HeldPicture(new int(0), [](void* ref) {
    delete static_cast<int*>(ref);
    ++g_released;
  });
  b->planes.y = memory.data();  // two rows of 6, 8 apart
  b->planes.u = memory.data() + 16;
  b->planes.v = memory.data() + 20;
  b->planes.y_stride = 8;
  b->planes.uv_stride = 3;
  b->width = 6;
  b->height = 2;
  b->held_bytes = 18;
  b->key = true;
  return b;
}

TEST_F(HttpServerTest, HeldPicturesGoOutGatheredAndAreReleasedOnceWhateverEndsThem) {
  std::vector<std::uint8_t> memory(24);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>('a' + i);
  g_held = 0;
  g_released = 0;
  auto p = make_play(session_);
  std::string id = p->id();
  plays().insert_play(p);
  {
    gwtest::RawClient ws(port_);
    ASSERT_TRUE(ws.send_all(ws_handshake("/stream2.yuv?playID=" + id)));
    ASSERT_EQ(0u, read_head(ws).find("HTTP/1.1 101"));
    p->push_playload_frame(held_buffer(memory, '1'));
    const std::string rows = "abcdefijklmnqrsuvw";  // Y rows 0-5 and 8-13, U 16-18, V 20-22
    EXPECT_EQ(std::make_pair(2, std::string("1##2\x06\0\x02\0\x12\0\0\0", 12) + rows), ws_read(ws));
    EXPECT_TRUE(wait_for([&] { return g_released.load() == 1; })) << "released after its send";
    EXPECT_EQ(p->free_buffers(), 0u) << "a held picture's buffer is not pooled";
    // The page stops reading and goes with pictures queued behind the one being sent.
    for (std::uint8_t m = '2'; m <= '5'; ++m) p->push_playload_frame(held_buffer(memory, m));
  }
  EXPECT_TRUE(wait_for([&] { return plays().get_play(id) == nullptr; }));
  p.reset();
  EXPECT_TRUE(wait_for([&] { return g_released.load() == 5; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_released.load(), 5);
  EXPECT_EQ(g_held.load(), 5);
}

TEST_F(HttpServerTest, ASecondAttachOfAPlayTakesItsStreamOver) {
  auto p = make_play(session_);
  std::string id = p->id();
  plays().insert_play(p);
  auto first = std::make_unique<gwtest::RawClient>(port_);
  ASSERT_TRUE(first->send_all(get("/stream2.flv?playID=" + id)));
  EXPECT_EQ(kFlvHead, first->read_n(268));
  gwtest::RawClient second(port_);
  ASSERT_TRUE(second.send_all(get("/stream2.flv?playID=" + id)));
  EXPECT_EQ(kFlvHead, second.read_n(268));
  p->push_playload_frame(small_buffer("tag"));
  EXPECT_EQ("tag", second.read_n(3));
  EXPECT_TRUE(first->wait_closed());  // replaced: the server closes it, the play lives on
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(nullptr, plays().get_play(id));
  second.close();
  EXPECT_TRUE(wait_for([&] { return plays().get_play(id) == nullptr; }));
}

// Room for one long-lived connection (stream or WebSocket) only.
class UpgradeCapTest : public HttpServerTest {
 protected:
  httpkit::Limits limits() const override {
    httpkit::Limits l;
    l.max_upgraded_connections = 1;
    return l;
  }
  // A play whose stream `viewer` reads: it holds the one long-lived connection there is.
  std::shared_ptr<TestPlay> viewed_play(gwtest::RawClient& viewer) {
    auto p = make_play(session_);
    plays().insert_play(p);
    EXPECT_TRUE(viewer.send_all(get("/stream2.flv?playID=" + p->id())));
    EXPECT_EQ(kFlvHead, viewer.read_n(268));
    return p;
  }
};

// A stream request refused at the cap of long-lived connections (503) changes nothing: the
// play's viewer keeps its stream, the play stays after the refused connection goes, and a
// stream that would have made a play of its own leaves none.
TEST_F(UpgradeCapTest, ARefusedStreamRequestChangesNothing) {
  gwtest::RawClient viewer(port_);
  auto p = viewed_play(viewer);
  const std::string id = p->id();
  for (const std::string& target :
       {"/stream2.flv?playID=" + id, "/zenoth/stream.flv?token=" + token() + "&puid=PU&idx=0"}) {
    gwtest::RawClient refused(port_);
    ASSERT_TRUE(refused.send_all(get(target)));
    EXPECT_EQ(0u, refused.read_reply().find("HTTP/1.1 503 ")) << target;
    EXPECT_TRUE(refused.wait_closed()) << target;
  }
  p->push_playload_frame(small_buffer("tag"));
  EXPECT_EQ("tag", viewer.read_n(3)) << "the viewer keeps the stream";
  // What the refused connections' close would have done has had its time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p, plays().get_play(id));
  EXPECT_EQ(1u, plays().play_count());
  EXPECT_EQ(0u, session_->queued()) << "the refused stream's play is gone with its request";
  p->push_playload_frame(small_buffer("more"));
  EXPECT_EQ("more", viewer.read_n(4));
}

// A session's WebSocket refused at the cap leaves the session without one: once there is
// room, its WebSocket opens (it is not taken for a second one) and carries its texts.
TEST_F(UpgradeCapTest, ARefusedWebSocketLeavesItsSessionFreeToOpenOneLater) {
  std::string id;
  {
    gwtest::RawClient viewer(port_);
    id = viewed_play(viewer)->id();
    gwtest::RawClient refused(port_);
    ASSERT_TRUE(refused.send_all(ws_handshake("/?token=" + token())));
    EXPECT_EQ(std::string::npos, read_head(refused).find("HTTP/1.1 101")) << "no room: refused";
  }
  EXPECT_TRUE(wait_for([&] { return plays().get_play(id) == nullptr; })) << "the viewer's slot is free";
  gwtest::RawClient ws(port_);
  ASSERT_TRUE(ws.send_all(ws_handshake("/?token=" + token())));
  ASSERT_EQ(0u, read_head(ws).find("HTTP/1.1 101"));
  std::thread notifier([&] { http().send_ws_text(token(), "<M Type=\"PlayEvent\"/>"); });
  notifier.join();
  EXPECT_EQ(std::make_pair(1, std::string("<M Type=\"PlayEvent\"/>")), ws_read(ws));
}

}  // namespace
}  // namespace gw
