#include "app/gateway_main.h"

#include <unistd.h>

#include <cstdio>

#include "api/microphone_origins.h"
#include "app/gateway.h"
#include "app/libraries.h"
#include "app/options.h"
#include "app/program.h"
#include "app/settings.h"
#include "download/download_path.h"
#include "session/session_cu.h"
#include "session/session_pu.h"
#include "vylog/log_cfg.h"
#include "vylog/vylog.h"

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

// The directory downloads are placed in: download_root of the settings (a relative one is
// taken from the program's directory), else the user's download directory.
std::string download_root(const Settings& settings, const std::string& dir) {
  std::string root = settings.get("download_root", default_download_root());
  if (!root.empty() && root[0] != '/') root = dir + "/" + root;
  VYLOG_INFO(vylog_logger(), "download root (%s): %s", settings.source("download_root"), root.c_str());
  return root;
}

// The pages that may use the microphone: microphone_origins of the settings (none by default).
MicrophoneOrigins microphone_origins(const Settings& settings) {
  MicrophoneOrigins origins = MicrophoneOrigins::parse(settings.get("microphone_origins"));
  const std::string text = origins.text();
  VYLOG_INFO(vylog_logger(), "microphone origins (%s): %s", settings.source("microphone_origins"),
             text.empty() ? "none (local programs only)" : text.c_str());
  return origins;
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
  install_signal_handlers();

  const std::string settings_path = dir + "/" + Settings::kFileName;
  const Settings settings = Settings::load(settings_path);
  if (settings.refused()) {
    VYLOG_ERROR(vylog_logger(), "%s holds a password that group or others can read: refused (chmod 600)",
                settings_path.c_str());
    std::fprintf(stderr, "Tarnway: %s holds a password that group or others can read: refused (chmod 600)\n",
                 settings_path.c_str());
  }
  const std::string root = download_root(settings, dir);
  // Only where the device password comes from is logged, never the value.
  VYLOG_INFO(vylog_logger(), "device password (%s)", settings.source("device_password"));
  MicrophoneOrigins microphone = microphone_origins(settings);

  {
    Gateway gateway(options.port);
    gateway.sessions().set_session_factory(1, make_client_session);
    gateway.sessions().set_session_factory(2, make_device_session_factory(settings.get("device_password")));
    gateway.http().set_static_root(dir + "/apidoc");
    gateway.downloads().set_root(root);
    gateway.http().set_microphone_origins(std::move(microphone));
    if (gateway.listen(options.address) != 0) return -1;
    gateway.open();

    wait_for_quit();

    gateway.stop();
  }  // the four objects go here, before the libraries are cleaned up

  std::printf("WBT2YUV_Cleanup..\n");
  std::fflush(stdout);
  cleanup_libraries();
  return 0;
}

}  // namespace gw
