// The gateway's four long-lived objects. main() creates them at start-up and deletes
// them at shut-down; every other part of the gateway reaches them through these.
#pragma once

namespace gw {

class SessionManager;
class PlayManager;
class DownloadManager;
class HttpServer;

extern SessionManager* g_session_manager;
extern PlayManager* g_play_manager;
extern DownloadManager* g_download_manager;
extern HttpServer* g_http_server;

}  // namespace gw
