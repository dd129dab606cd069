/*
 * Implements the handler fixture: a scripted session back end, a blocking HTTP client, two text
 * helpers, and the setup that starts a gateway with three sessions. A test queues outcomes with
 * script(), then ask() sends a GET through the Client to the gateway. While handling it, the
 * gateway hands platform requests to send_request_i and polls them with recv_response_i, matching
 * them by the trans_id the back end assigns. The script, the record of sent requests and the
 * pending answers are shared between the test thread and the session thread under one mutex.
 */
#include "handler_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/gateway.h"

namespace gwtest {

void ScriptedBackend::script(Outcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(outcome));
}

std::vector<SentRequest> ScriptedBackend::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// Outcomes are taken in FIFO order, one per request, and every request is recorded even when it
// fails. A nonzero send_code returns at once, with no trans_id and no stored answer; otherwise
// trans_ids count up from 0 and the outcome waits in answers_ for the poll.
int ScriptedBackend::send_request_i(gw::PlatformRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back(SentRequest{request.dst_type, request.dst_id, request.request});
  Outcome outcome;
  if (!script_.empty()) {
    outcome = std::move(script_.front());
    script_.pop_front();
  } else {
    outcome.recv_code = -1;  // nothing scripted: a visible failure rather than a hang
  }
  if (outcome.send_code != 0) return outcome.send_code;
  request.trans_id = next_trans_++;
  answers_[request.trans_id] = std::move(outcome);
  return 0;
}

// An unknown trans_id gives -1. A recv_code of 1 leaves the answer in place, so every poll says 1
// again. Any other code is delivered once and erased, and the response text is copied only on 0.
int ScriptedBackend::recv_response_i(gw::PlatformRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = answers_.find(request.trans_id);
  if (it == answers_.end()) return -1;
  if (it->second.recv_code == 1) return 1;  // scripted to stay unanswered
  Outcome outcome = std::move(it->second);
  answers_.erase(it);
  if (outcome.recv_code == 0) request.response = outcome.response;
  return outcome.recv_code;
}

// On a failed socket or connect fd_ stays -1, and every get then returns false.
Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::get(const std::string& target, std::string& status, std::string& body) {
  status.clear();
  body.clear();
  if (fd_ < 0) return false;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  for (std::size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; a partial send
    // continues from off.
    ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  // One deadline covers the whole wait for the reply, not each poll.
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    std::size_t head_end = buffered_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t len = 0;
      std::size_t cl = buffered_.find("Content-Length: ");
      // The header is matched case-sensitively with one space, and only inside the head; without
      // it the body length is 0.
      if (cl != std::string::npos && cl < head_end) len = std::strtoul(buffered_.c_str() + cl + 16, nullptr, 10);
      // Example: with head_end 40 and Content-Length 10, the reply is complete at 54 buffered
      // bytes. Any bytes past it stay in buffered_ for the next reply on this keep-alive
      // connection.
      if (buffered_.size() >= head_end + 4 + len) {
        status = buffered_.substr(0, buffered_.find("\r\n"));
        body = buffered_.substr(head_end + 4, len);
        buffered_.erase(0, head_end + 4 + len);
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
}

std::string url_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits, '-', '_' and '.' pass; every other byte becomes %XX with uppercase digits,
    // so '/' gives %2F and '<' gives %3C.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string compact(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  // A leading XML declaration line is skipped up to and including its CRLF.
  if (text.compare(0, 5, "<?xml") == 0) {
    pos = text.find("\r\n");
    pos = pos == std::string::npos ? text.size() : pos + 2;
  }
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    // Leading spaces are dropped; a line of only spaces yields start beyond end and adds nothing.
    // Lines are split only at CRLF, and trailing spaces stay.
    std::size_t start = text.find_first_not_of(' ', pos);
    if (start < end) out.append(text, start, end - start);
    pos = end + 2;
  }
  return out;
}

void HandlerTest::SetUp() {
  // Port 0; the port actually bound is read back after listen.
  gateway_ = std::make_unique<gw::Gateway>(0);
  ASSERT_EQ(0, gateway_->listen("127.0.0.1"));
  port_ = gateway_->http().local_port();

  const int kinds[3] = {gw::Session::kClient, gw::Session::kClient, gw::Session::kDevice};
  // Mode 0 is a client session with platform user 0, mode 1 a client with an epid, priority 3 and
  // platform user 1, and mode 2 a device session with platform user 1. All are added before the
  // session thread and the HTTP server are opened.
  for (int mode = 0; mode < 3; ++mode) {
    auto s = std::make_shared<ScriptedBackend>(kinds[mode]);
    gw::LoginParams login;
    if (mode == 1) {
      login.epid = "ep1";
      s->set_priority(3);
    }
    s->set_login(login);
    s->set_platform_user(mode == 0 ? 0 : 1);
    s->open();
    gateway_->sessions().add_session(s);
    gateway_->sessions().attach_websocket(s->id());  // no attach limit in these tests
    sessions_[mode] = s;
  }
  gateway_->sessions().open();
  gateway_->http().open();
  client_ = std::make_unique<Client>(port_);
}

void HandlerTest::TearDown() {
  // The client's connection is closed before the gateway it talks to is destroyed.
  client_.reset();
  gateway_.reset();
  for (auto& s : sessions_) s.reset();
}

ScriptedBackend& HandlerTest::session(int mode) { return *sessions_[mode]; }

std::string HandlerTest::ask(int mode, const std::string& uri, const std::string& query, std::string* status) {
  // The token is always appended, with no extra '&' when the query is empty. A failed get is only
  // an EXPECT, so the test goes on with an empty body.
  std::string target = uri + "?" + query + (query.empty() ? "" : "&") + "token=" + token(mode);
  std::string st, body;
  EXPECT_TRUE(client_->get(target, st, body)) << target << ": no reply";
  if (status) *status = st;
  return body;
}

}  // namespace gwtest
