/*
 * Implements the scripted back end. Each hook takes m_ and reads or updates the script.
 * send_request_i picks a Rule by the request's OptID, falling back to the default rule, and stores
 * it under a transaction id counted from 100. recv_response_i then answers "not yet" for the
 * rule's delay passes before handing back the scripted text or failure code, and removes the
 * entry. cancel_request_i removes the entry and records its id. Connect status and notifications
 * are counted or queued the same way, under the same lock.
 */
#include "scripted_session.h"

#include <poll.h>

namespace gwtest {

// Returns the text between the first OptID=" and the next quote. For example, OptID="C_Q" gives
// C_Q. With no closing quote it returns the rest of the text, and with no key it returns "".
std::string command_of(const std::string& text) {
  const std::string key = "OptID=\"";
  size_t start = text.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  size_t end = text.find('"', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void ScriptedSession::on_command(const std::string& opt_id, Rule rule) {
  std::lock_guard<std::mutex> lock(m_);
  // A later rule for the same OptID replaces the earlier one.
  rules_[opt_id] = std::move(rule);
}

void ScriptedSession::set_default_rule(Rule rule) {
  std::lock_guard<std::mutex> lock(m_);
  default_rule_ = std::move(rule);
}

void ScriptedSession::set_run_result(int result) {
  std::lock_guard<std::mutex> lock(m_);
  run_result_ = result;
}

void ScriptedSession::push_notification(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_);
  notifications_.push_back(text);
}

void ScriptedSession::fail_notifications(int code) {
  std::lock_guard<std::mutex> lock(m_);
  notify_failure_ = code;
}

std::vector<ScriptedSession::Sent> ScriptedSession::sent() {
  std::lock_guard<std::mutex> lock(m_);
  return sent_;
}

std::vector<std::uint32_t> ScriptedSession::forgotten() {
  std::lock_guard<std::mutex> lock(m_);
  return forgotten_;
}

int ScriptedSession::passes() {
  std::lock_guard<std::mutex> lock(m_);
  return passes_;
}

int ScriptedSession::destroyed() {
  std::lock_guard<std::mutex> lock(m_);
  return destroyed_;
}

int ScriptedSession::create_i() {
  std::lock_guard<std::mutex> lock(m_);
  // Only a successful create marks a library as present, so desctroy_i counts only destroys that
  // follow one.
  has_library_ = create_result == 0;
  return create_result;
}

int ScriptedSession::desctroy_i() {
  std::lock_guard<std::mutex> lock(m_);
  // A second destroy, such as the destructor's after an explicit one, counts nothing more.
  if (has_library_) {
    has_library_ = false;
    ++destroyed_;
  }
  return 0;
}

int ScriptedSession::get_connect_status_i() {
  std::lock_guard<std::mutex> lock(m_);
  // With connect_passes 2, polls 0 and 1 answer 1 (still connecting), and the third returns
  // connect_result.
  if (connect_polls_++ < connect_passes) return 1;
  return connect_result;
}

int ScriptedSession::run_i() {
  std::lock_guard<std::mutex> lock(m_);
  ++passes_;
  return run_result_;
}

int ScriptedSession::send_request_i(gw::PlatformRequest& request) {
  {
    std::lock_guard<std::mutex> lock(m_);
    const std::string command = command_of(request.request);
    auto it = rules_.find(command);
    // The rule is copied, so changing the script later does not touch requests already in flight.
    Rule rule = it == rules_.end() ? default_rule_ : it->second;
    // A failed send gets no transaction id and leaves no entry in sent_.
    if (rule.send_result != 0) return rule.send_result;
    if (rule.echo) rule.response = command;
    request.trans_id = next_trans_id_++;
    // Keyed by the id just assigned, which is what recv_response_i and cancel_request_i look up.
    inflight_script_[request.trans_id] = InFlight{rule, 0};
    sent_.push_back(Sent{command, passes_, request.trans_id, std::this_thread::get_id()});
  }
  // The answer is ready before the send returns.
  if (any_thread_sends) std::this_thread::yield();
  return 0;
}

int ScriptedSession::recv_response_i(gw::PlatformRequest& request) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = inflight_script_.find(request.trans_id);
  // Cancelled, already-answered and unknown ids all get -9.
  if (it == inflight_script_.end()) return -9;  // a transaction the library never had
  InFlight& f = it->second;
  // The post-increment means delay_passes 2 gives "not yet" on polls 0 and 1 and the outcome on
  // the third. A silent rule always stays at 1.
  if (f.rule.silent || f.polls++ < f.rule.delay_passes) return 1;
  const Rule rule = f.rule;
  // The entry is erased before the outcome is returned, so each transaction is answered once and a
  // further poll gets -9.
  inflight_script_.erase(it);
  if (rule.recv_result != 0) return rule.recv_result;
  gw::set_received_text(request.response, rule.response.data(), rule.response.size());
  return 0;
}

int ScriptedSession::cancel_request_i(gw::PlatformRequest& request) {
  std::lock_guard<std::mutex> lock(m_);
  inflight_script_.erase(request.trans_id);
  forgotten_.push_back(request.trans_id);
  return 0;
}

int ScriptedSession::recv_notify_i(std::unique_ptr<gw::SessionNotification>& out) {
  std::lock_guard<std::mutex> lock(m_);
  if (!notifications_.empty()) {
    out = std::make_unique<gw::SessionNotification>();
    out->text = notifications_.front();
    // Notifications come out in the order they were pushed.
    notifications_.erase(notifications_.begin());
    return 0;
  }
  // A scripted failure appears only once the queue is empty; otherwise 1 means nothing is waiting.
  if (notify_failure_ != 0) return notify_failure_;
  return 1;
}

int ScriptedSession::readiness_reports() {
  std::lock_guard<std::mutex> lock(m_);
  return readiness_reports_;
}

void ScriptedSession::socket_ready_i() {
  std::lock_guard<std::mutex> lock(m_);
  ++readiness_reports_;
}

gw::Wait ScriptedSession::wait_i() {
  // The base wait is used unless a socket is scripted and the session is Running.
  if (socket_fd < 0 || state() != gw::SessionState::Running) return gw::Session::wait_i();
  return gw::Wait::socket(socket_fd, POLLIN);
}

}  // namespace gwtest
