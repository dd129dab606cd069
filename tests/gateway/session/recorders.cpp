/*
 * Implements the recorders declared in recorders.h. Every callback appends what it was given to a
 * vector while holding the object's mutex, and every getter returns a copy under the same mutex. A
 * test thread can therefore read while the session thread is still delivering, without sharing
 * storage with it.
 */
#include "recorders.h"

#include "scripted_session.h"

namespace gwtest {

int RecordingSink::on_response(int error, gw::PlatformRequest& request, int kind) {
  std::lock_guard<std::mutex> lock(m_);
  // Keeps the request's OptID via command_of, the response text, the kind and the calling thread's
  // id, so tests can check which thread delivered each answer.
  outcomes_.push_back(Outcome{error, command_of(request.request), request.response, kind, std::this_thread::get_id()});
  return 0;
}

std::vector<RecordingSink::Outcome> RecordingSink::outcomes() {
  std::lock_guard<std::mutex> lock(m_);
  return outcomes_;
}

size_t RecordingSink::count() {
  std::lock_guard<std::mutex> lock(m_);
  return outcomes_.size();
}

void RecordingHandler::on_connect_result(gw::Session&, int error) {
  std::lock_guard<std::mutex> lock(m_);
  connects_.push_back(error);
}

void RecordingHandler::on_disconnect(gw::Session&, int error) {
  std::lock_guard<std::mutex> lock(m_);
  disconnects_.push_back(error);
}

void RecordingHandler::on_notify(gw::Session&, const gw::SessionNotification& notification) {
  std::lock_guard<std::mutex> lock(m_);
  notifications_.push_back(notification.text);
}

std::vector<int> RecordingHandler::connects() {
  std::lock_guard<std::mutex> lock(m_);
  return connects_;
}

std::vector<int> RecordingHandler::disconnects() {
  std::lock_guard<std::mutex> lock(m_);
  return disconnects_;
}

std::vector<std::string> RecordingHandler::notifications() {
  std::lock_guard<std::mutex> lock(m_);
  return notifications_;
}

void RecordingListener::send_login_reply(const std::string& session_id, std::string body) {
  std::lock_guard<std::mutex> lock(m_);
  // Each entry starts with its kind, so one vector keeps the order across all three callbacks.
  heard_.push_back("login " + session_id + " " + body);
}

void RecordingListener::end_session(const std::string& token) {
  std::lock_guard<std::mutex> lock(m_);
  heard_.push_back("end " + token);
}

void RecordingListener::send_ws_text(const std::string& token, std::string text) {
  std::lock_guard<std::mutex> lock(m_);
  heard_.push_back("text " + token + " " + text);
}

std::vector<std::string> RecordingListener::heard() {
  std::lock_guard<std::mutex> lock(m_);
  return heard_;
}

}  // namespace gwtest
