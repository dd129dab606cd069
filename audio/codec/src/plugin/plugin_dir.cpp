/*
 * Finds and opens plug-in libraries for both the encoder and decoder sides. DirectorySetting holds
 * one absolute directory ending in '/', set and read under a lock. find_folder picks the first
 * subfolder, in sorted order, whose name carries the wanted id. Module owns one dlopen handle,
 * opened only through filetrust::dlopen_trusted and closed before any reopen.
 */
#include "plugin/plugin_dir.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag.h"
#include "trust/file_trust.h"

namespace audiocodec {

// Accepts 'P' or 'p', five digits, then '_' at index 6: "P00042_x" gives 42, anything else -1.
// Values above 65535 never equal a 16-bit id.
int parsePluginDirId(const char* name) {
  if (!name || std::strlen(name) < 7) return -1;
  if (name[0] != 'P' && name[0] != 'p') return -1;
  if (name[6] != '_') return -1;
  int id = 0;
  for (int i = 1; i <= 5; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

bool isDirectory(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace plugin {

// realpath requires the directory to exist and removes relative parts; the length is checked
// before and after, so a short relative path may still fail once resolved.
bool DirectorySetting::set(const char* dir) {
  if (!dir || std::strlen(dir) > kMaxDirLength) return false;
  char resolved[PATH_MAX];
  if (!::realpath(dir, resolved)) return false;
  std::string abs = resolved;
  if (abs.empty() || abs.back() != '/') abs += '/';
  if (abs.size() > kMaxDirLength) return false;
  std::lock_guard lock(mutex_);
  dir_ = std::move(abs);
  return true;
}

std::string DirectorySetting::get() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

// -101 when no directory is set or it cannot be opened, -102 when nothing matches; the found
// folder ends in '/'. A matching name that is not a directory is skipped.
int find_folder(const std::string& dir, std::uint16_t id, std::string& folder) {
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return -101;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // The listing is sorted so that "the first match" is the same on every machine.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (parsePluginDirId(name.c_str()) != id) continue;
    const std::string path = dir + name;
    if (!isDirectory(path.c_str())) continue;
    folder = path + "/";
    return 0;
  }
  return -102;
}

// Any previous handle is closed first, so a failed open leaves the module unloaded; EPERM and
// ELOOP are reported as refusals, other codes as load failures.
bool Module::open(const std::string& path, const char* who) {
  close();
  std::string why;
  const int rc = filetrust::dlopen_trusted(path, RTLD_NOW | RTLD_LOCAL, handle_, why);
  if (rc == EPERM || rc == ELOOP)
    diag_print("%s: refused %s: %s.\r\n", who, path.c_str(), why.c_str());
  else if (rc != 0)
    diag_print("%s: cannot load %s: %s.\r\n", who, path.c_str(), why.c_str());
  return handle_ != nullptr;
}

void Module::close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* Module::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace plugin
}  // namespace audiocodec
