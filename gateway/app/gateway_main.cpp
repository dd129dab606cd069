#include "app/gateway_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/gateway.h"
#include "app/libraries.h"
#include "app/options.h"
#include "app/program.h"
#include "nk/NK.h"
#include "session/session_cu.h"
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

  // The data channel and the signalling client first, then the media libraries (the hook
  // of libraries.cpp); their clean-up runs in the opposite sense below.
  WBT_StartUp();  // the media data channel of plays and downloads; its result is not looked at
  NK_Startup();  // the signalling client of client logins; its result is not looked at
  VYLOG_DEBUG(vylog_logger(), "App startup.. media libraries");
  start_libraries();
  install_signal_handlers();

  {
    Gateway gateway(options.port);
    gateway.sessions().set_session_factory(1, make_client_session);
    gateway.http().set_static_root(dir + "/apidoc");
    if (gateway.listen(options.address) != 0) return -1;
    gateway.open();

    while (!g_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    gateway.stop();
  }  // the four objects go here, before the libraries are cleaned up

  std::printf("WBT2YUV_Cleanup..\n");
  std::fflush(stdout);
  VYLOG_DEBUG(vylog_logger(), "App cleanup.. media libraries");
  cleanup_libraries();
  NK_Cleanup();
  WBT_CleanUp();
  return 0;
}

}  // namespace gw
