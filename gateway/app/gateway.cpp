/*
 * Wires the four long-lived objects together and forwards the session listener's and event sink's
 * calls to the HTTP server. The constructor passes *this to the session and play managers and
 * passes the managers to the server, so every page-side event reaches http_.
 */
#include "app/gateway.h"

#include "vylog/vylog.h"

namespace gw {

Gateway::Gateway(int port, httpkit::Limits limits)
    : sessions_(*this), plays_(*this, AudioLibrary::system(), budget_), http_(port, sessions_, plays_, downloads_, limits) {
  // budget_ is declared first, so it is built before these pointers are handed out.
  sessions_.set_budget(&budget_);
  downloads_.set_budget(&budget_);
}

Gateway::~Gateway() { stop(); }

int Gateway::listen(const std::string& address) { return http_.start(address); }

void Gateway::open() {
  VYLOG_DEBUG(vylog_logger(), "PlayManager::open..");
  plays_.open();
  VYLOG_DEBUG(vylog_logger(), "DownloadManager::open..");
  downloads_.open();
  VYLOG_DEBUG(vylog_logger(), "SessionManager::open..");
  sessions_.open();
  http_.open();
}

void Gateway::stop() {
  http_.stop();
  plays_.stop();
  downloads_.stop();
  sessions_.stop();
}

void Gateway::send_login_reply(const std::string& session_id, std::string body) {
  http_.send_login_reply(session_id, std::move(body));
}

void Gateway::end_session(const std::string& token) { http_.end_session(token); }

void Gateway::send_ws_text(const std::string& token, std::string text) { http_.send_ws_text(token, std::move(text)); }

void Gateway::media_ready() { http_.media_ready(); }

}  // namespace gw
