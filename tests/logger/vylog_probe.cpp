// Opens the process's logger on the file named by argv[1] and logs argv[2] error lines,
// the way both programs start up. Used by the tests to run two processes at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vylog/vylog.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOGFILE LINES\n", argv[0]);
    return 2;
  }
  Log_Cfg_T cfg("VY.log", "\tMerovel log file");
  cfg.set_output(1);
  cfg.set_file(argv[1]);
  cfg.set_style(61);
  cfg.set_level(63);
  cfg.set_module(-1);
  if (VYLOG_OPEN(cfg) != 0) {
    std::printf("VYLOG_OPEN failed, file = %s\n", cfg.file());
    return 1;
  }
  const int lines = std::atoi(argv[2]);
  for (int i = 0; i < lines; ++i) {
    VYLOG_ERROR(vylog_logger(), "probe %d line %d", static_cast<int>(getpid()), i);
  }
  return 0;
}
