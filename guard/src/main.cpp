// Wardel, the guard service: keeps the programs listed in settings.xml running.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "files/program_dir.h"
#include "svc_shell.h"
#include "utils.h"
#include "vylog/log_cfg.h"
#include "vylog/vylog.h"
#include "wl_svc.h"

int main(int argc, char** argv) {
  VY_Svc_Shell::arm_stop_signals();
  // Relative names (the log file, settings.xml, the programs) start in the program's own
  // directory.
  std::string dir = files::program_dir();
  if (dir.empty() || ::chdir(dir.c_str()) != 0) dir.assign(1, '.');

  const std::string cfg_path = dir + "/Log.properties";
  Log_Cfg_T cfg("VY.log", "\tMerovel log file");
  cfg.set_output(1);
  cfg.load(cfg_path.c_str());
  cfg.set_module(-1);  // the banner names the guard program itself
  if (VYLOG_OPEN(cfg) != 0) std::printf("VYLOG_OPEN failed, file = %s\n", cfg_path.c_str());

  VYLOG_INFO(vylog_logger(), "app startup..");
  {
    WL_Svc svc(dir);
    VY_Svc_Shell shell;
    shell.run(&svc, argc, argv);
  }
  VYLOG_INFO(vylog_logger(), "app cleanup.\r\n\r\n");
  return 0;
}
