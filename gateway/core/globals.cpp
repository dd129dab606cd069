/*
 * Defines the gateway's four global object pointers, each null until set.
 */
#include "core/globals.h"

namespace gw {

SessionManager* g_session_manager = nullptr;
PlayManager* g_play_manager = nullptr;
DownloadManager* g_download_manager = nullptr;
HttpServer* g_http_server = nullptr;

}  // namespace gw
