#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace gw {

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  switch (errno) {
    case EEXIST:
      return is_dir(path);
    case ENOENT: {
      std::size_t sep = path.find_last_of('/');
      if (sep == std::string::npos) return false;
      if (!make_dirs(path.substr(0, sep))) return false;
      if (::mkdir(path.c_str(), 0777) == 0) return true;
      // Someone else may have made it meanwhile (or the path ends in '/', whose parent
      // is the directory itself): what counts is that the directory is there now.
      return errno == EEXIST && is_dir(path);
    }
    default:
      return false;
  }
}

std::string file_extension(const std::string& path) {
  std::size_t dot = path.find_last_of('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string dir_name(const std::string& path) {
  std::size_t sep = path.find_last_of('/');
  return sep == std::string::npos ? path : path.substr(0, sep);
}

}  // namespace gw
