// Load driver for the session path: logs sessions in through the gateway's own HTTP server
// (in this process, as the end-to-end tests run it), attaches their WebSockets, and then
//  - measures the process's CPU while every session sits idle (and before any login), and
//  - drives platform queries through 1 and through all sessions from blocking keep-alive
//    clients, with a back end that answers each query in the pass that sends it.
// The session thread sends at most one queued request per session per pass; it is woken
// when a request is queued and sleeps otherwise. The comparison, in the same run, is the
// floor of the same road without a session: the same server, route lookup, handler and
// reply, the handler answering at once from the HTTP thread ("no session" rows).
//
// Usage: bench_sessions [sessions=100] [seconds per run=5]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gateway.h"
#include "gwcommands/builders.h"
#include "gwcommands/readers.h"
#include "scripted_session.h"
#include "test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\" OptID=\"C_CAS_QueryPUIDSets\" "
    "SPError=\"0\"><PUIDSets Count=\"1\"><PUID ID=\"P1\" Name=\"cam\"/></PUIDSets></C></M>";

// What the query routes do: a builder's request, the reader's JSON.
class QueryHandler : public gw::Handler {
 public:
  QueryHandler(const gw::HandlerContext& context, const std::string& uri, const std::string& token,
               httpkit::ConnId conn)
      : Handler(context, uri, token, conn) {}
  int start(const gw::RequestParams&) override {
    return queue_request(gw::make_cas_request("C_CAS_QueryPUIDSets", "PUIDSets", {{"Count", "10"}}), 0);
  }
  int make_reply(gw::PlatformRequest& request, int&, std::string& body) override {
    return gw::read_generic_reply(request.response, body);
  }
};

// The floor: everything of the road above but the session, answering at once.
class FloorHandler : public gw::Handler {
 public:
  using Handler::Handler;
  int start(const gw::RequestParams&) override {
    reply_body("{\"PUID\":\"P1\"}");
    return 0;
  }
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n"; }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct BenchGateway {
  std::mutex m;
  std::vector<std::shared_ptr<gwtest::ScriptedSession>> made;
  std::unique_ptr<gw::Gateway> gateway;
  int port = 0;

  bool start() {
    gateway = std::make_unique<gw::Gateway>(0);
    gateway->sessions().set_session_factory(1, [this](const gw::LoginParams&, std::shared_ptr<gw::Session>& out) {
      auto s = std::make_shared<gwtest::ScriptedSession>();
      s->on_command("C_CAS_QueryPUIDSets", gwtest::Rule{0, 0, 0, false, kAnswer});
      std::lock_guard<std::mutex> lock(m);
      made.push_back(s);
      out = s;
      return 0;
    });
    gateway->http().add_route("/zenoth/test/query", [](const gw::HandlerContext& ctx, const std::string& u,
                                                       const std::string& t, httpkit::ConnId c) {
      return std::unique_ptr<gw::Handler>(new QueryHandler(ctx, u, t, c));
    });
    gateway->http().add_route("/zenoth/test/floor", [](const gw::HandlerContext& ctx, const std::string& u,
                                                       const std::string& t, httpkit::ConnId c) {
      return std::unique_ptr<gw::Handler>(new FloorHandler(ctx, u, t, c));
    });
    if (gateway->listen("127.0.0.1") != 0) return false;
    port = gateway->http().local_port();
    gateway->sessions().open();
    gateway->http().open();
    return true;
  }
  void stop() {
    gateway->stop();
    made.clear();
    gateway.reset();
  }
};

// Token of a login reply body {"msg": "OK","token": "..."}, or "".
std::string token_of(const std::string& body) {
  const std::string key = "\"token\": \"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

struct Run {
  long requests = 0;
  long failures = 0;
  double seconds = 0;
  double cpu = 0;
  double p50_ms = 0, p99_ms = 0;
};

// `clients` blocking clients per session over the first `sessions` tokens, for `seconds`,
// on `route` (the query, or the floor).
Run drive(int port, const std::vector<std::string>& tokens, int sessions, int clients, double seconds,
          const std::string& route = "query") {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> ok{0}, bad{0};
  std::mutex lm;
  std::vector<double> lat;
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s) {
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, s] {
        gwtest::RawClient client(port);
        const std::string req = get("/zenoth/test/" + route + "?token=" + tokens[s]);
        std::vector<double> mine;
        while (!go) std::this_thread::yield();
        while (!stop) {
          auto t0 = Clock::now();
          if (!client.send_all(req)) break;
          const std::string body = gwtest::body_of(client.read_reply());
          if (body.find("\"PUID\"") == std::string::npos) {
            ++bad;
            break;
          }
          ++ok;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::lock_guard<std::mutex> lock(lm);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connections up
  Run r;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  r.requests = ok.load();  // counted at the stop, before the in-flight ones drain
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  for (auto& t : threads) t.join();
  r.failures = bad.load();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    r.p50_ms = lat[lat.size() / 2];
    r.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  BenchGateway gwy;
  if (!gwy.start()) {
    std::fprintf(stderr, "the HTTP server did not start\n");
    return 1;
  }
  // The comparison for the idle figure: the same process before any login.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double w = std::chrono::duration<double>(Clock::now() - w0).count();
    std::printf("idle, no session: CPU %.2f %% of one core over %.1f s\n", 100.0 * (cpu_seconds() - c0) / w, w);
  }
  // Logins and WebSockets stay open for the whole run: a session whose page has not
  // attached is removed after 15 s.
  std::vector<std::unique_ptr<gwtest::RawClient>> logins, sockets;
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) {
    logins.push_back(std::make_unique<gwtest::RawClient>(gwy.port));
    // One platform host takes at most 64 sessions: 50 a host, as a site with several.
    const std::string address = "10.0.0." + std::to_string(1 + i / 50);
    if (!logins.back()->send_all(get("/zenoth/login?address=" + address + "&port=9988&user=u&password=p"))) {
      return 1;
    }
    const std::string token = token_of(gwtest::body_of(logins.back()->read_reply()));
    sockets.push_back(std::make_unique<gwtest::RawClient>(gwy.port));
    if (token.empty() || !sockets.back()->send_all(gwtest::ws_handshake("/?token=" + token)) ||
        gwtest::read_head(*sockets.back()).find("HTTP/1.1 101") != 0) {
      std::fprintf(stderr, "login or WebSocket %d failed\n", i);
      return 1;
    }
    tokens.push_back(token);
  }
  std::printf("%d sessions logged in, WebSockets attached\n", n);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int passes0 = gwy.made[0]->passes();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(2 * seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double idle_cpu = cpu_seconds() - cpu0;
  const int passes = gwy.made[0]->passes() - passes0;
  std::printf("idle, %d sessions: CPU %.2f %% of one core over %.1f s; %.1f passes/s\n", n, 100.0 * idle_cpu / wall,
              wall, passes / wall);

  struct Shape {
    int sessions, clients;
    const char* route;
  };
  const Shape shapes[] = {{1, 1, "floor"},  {1, 1, "query"}, {1, 4, "floor"}, {1, 4, "query"},
                          {1, 16, "query"}, {n, 1, "floor"}, {n, 1, "query"}, {n, 4, "query"}};
  std::printf("%-10s %9s %8s %10s %9s %11s %9s %9s %8s\n", "road", "sessions", "clients", "requests", "req/s",
              "req/s/sess", "p50 ms", "p99 ms", "CPU %");
  for (const Shape& sh : shapes) {
    const Run r = drive(gwy.port, tokens, sh.sessions, sh.clients, seconds, sh.route);
    std::printf("%-10s %9d %8d %10ld %9.0f %11.1f %9.3f %9.3f %8.1f%s\n",
                std::string(sh.route) == "floor" ? "no session" : "session", sh.sessions, sh.sessions * sh.clients,
                r.requests, r.requests / r.seconds, r.requests / r.seconds / sh.sessions, r.p50_ms, r.p99_ms,
                100.0 * r.cpu / r.seconds, r.failures ? "  FAILURES" : "");
    if (r.failures) std::printf("  %ld clients saw a failed reply\n", r.failures);
  }
  sockets.clear();
  logins.clear();
  gwy.stop();
  return 0;
}
