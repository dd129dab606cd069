#include "trust.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "debuglog/debug_files.h"

namespace csvd {

namespace {

std::mutex g_dir_lock;  // g_dir
std::string g_dir;

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Owned by root or us, not writable by group or others, and of the kind asked for.
bool safe(const std::string& path, bool directory) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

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
  if (dir.empty() || ::access(file.c_str(), F_OK) != 0) return nullptr;
  const std::string real = real_path(file);
  if (real.compare(0, dir.size(), dir) != 0) {
    refuse(file, "outside the plug-in directory");
    return nullptr;
  }
  const std::string folder = real.substr(0, real.rfind('/'));
  if (!safe(dir, true) || !safe(folder, true) || !safe(real, false)) {
    refuse(file, "not a regular file owned by root or this user and closed to group and others");
    return nullptr;
  }
  return ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace csvd
