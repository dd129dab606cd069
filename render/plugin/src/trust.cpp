#include "trust.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

#include "debuglog/debug_files.h"
#include "trust/file_trust.h"

namespace csvd {

namespace {

void refuse(const std::string& file, const char* why) {
  std::printf("CSVD refused %s: %s.\r\n", file.c_str(), why);
  std::fflush(stdout);
  debuglog::csvd_line("CSVD refused %s: %s\n", file.c_str(), why);
}

}  // namespace

void* load_trusted(const std::string& dir, const std::string& file) {
  // The folder and file names come from the listing and fixed names, so a file that starts
  // with the directory's text lies inside it: the walk refuses any link on the way.
  if (dir.empty() || file.compare(0, dir.size(), dir) != 0) return nullptr;
  void* handle = nullptr;
  std::string why;
  const int rc = filetrust::dlopen_trusted(file, RTLD_NOW | RTLD_LOCAL, handle, why);
  if (rc == EPERM || rc == ELOOP)
    refuse(file, why.c_str());
  else if (rc != 0 && rc != ENOENT)
    debuglog::csvd_line("CSVD cannot load %s: %s\n", file.c_str(), why.c_str());
  return handle;
}

}  // namespace csvd
