#include "trust.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "debuglog/debug_files.h"
#include "trust/file_trust.h"

namespace csvd {

namespace {

std::mutex g_dir_lock;  // g_dir
std::string g_dir;

void refuse(const std::string& file, const char* why) {
  std::printf("CSVD refused %s: %s.\r\n", file.c_str(), why);
  std::fflush(stdout);
  debuglog::csvd_line("CSVD refused %s: %s\n", file.c_str(), why);
}

}  // namespace

std::string plugin_dir() {
  std::lock_guard<std::mutex> hold(g_dir_lock);
  return g_dir;
}

void set_plugin_dir(std::string dir) {
  std::lock_guard<std::mutex> hold(g_dir_lock);
  g_dir = std::move(dir);
}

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
