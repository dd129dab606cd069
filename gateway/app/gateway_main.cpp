#include "app/gateway_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/libraries.h"
#include "app/options.h"
#include "app/program.h"
#include "core/globals.h"
#include "download/download_manager.h"
#include "http/http_server.h"
#include "nk/NK.h"
#include "play/play_manager.h"
#include "session/session_cu.h"
#include "session/session_manager.h"
#include "vylog/log_cfg.h"
#include "vylog/vylog.h"
#include "wbt/wbt.h"

namespace gw {

namespace {

void open_logger(const std::string& dir) {
  std::string path = dir + "/Log.properties";
  Log_Cfg_T cfg("DERER.log");
  cfg.set_output(1);
  cfg.load(path.c_str());
  cfg.set_module(-1);  // the banner names the gateway program itself
  VYLOG_OPEN(cfg);
}

}  // namespace

int gateway_main(int argc, char** argv) {
  // Relative paths of the whole gateway (API documentation, relative download paths)
  // are taken from the program's own directory.
  std::string dir = program_dir();
  if (dir.empty() || ::chdir(dir.c_str()) != 0) dir.assign(1, '.');  // not = ".": a false -Wrestrict of gcc 12 at -O2

  Options options;
  if (parse_options(argc, argv, options) != 0) return -1;

  open_logger(dir);
  VYLOG_INFO(vylog_logger(), "App startup.. ");

  start_libraries();
  WBT_StartUp();  // the media data channel of plays and downloads; its result is not looked at
  NK_Startup();  // the signalling client of client logins; its result is not looked at
  install_signal_handlers();

  if (!g_session_manager) g_session_manager = new SessionManager();
  g_session_manager->set_session_factory(1, make_client_session);
  if (!g_play_manager) g_play_manager = new PlayManager();
  if (!g_download_manager) g_download_manager = new DownloadManager();
  if (!g_http_server) g_http_server = new HttpServer(options.port);
  g_http_server->set_static_root(dir + "/apidoc");

  if (g_http_server->start(options.address) != 0) return -1;

  VYLOG_DEBUG(vylog_logger(), "PlayManager::open..");
  g_play_manager->open();
  VYLOG_DEBUG(vylog_logger(), "DownloadManager::open..");
  g_download_manager->open();
  VYLOG_DEBUG(vylog_logger(), "SessionManager::open..");
  g_session_manager->open();
  g_http_server->open();

  while (!g_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The HTTP thread calls into the play and session managers, so it stops first; the
  // session thread goes last because handlers, plays and downloads queue on sessions.
  g_http_server->stop();
  g_play_manager->stop();
  g_download_manager->stop();
  g_session_manager->stop();

  delete g_http_server;
  g_http_server = nullptr;
  delete g_play_manager;
  g_play_manager = nullptr;
  delete g_download_manager;
  g_download_manager = nullptr;
  delete g_session_manager;
  g_session_manager = nullptr;

  std::printf("WBT2YUV_Cleanup..\n");
  std::fflush(stdout);
  NK_Cleanup();
  WBT_CleanUp();
  cleanup_libraries();
  return 0;
}

}  // namespace gw
