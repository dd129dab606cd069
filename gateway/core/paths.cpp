#include "core/paths.h"

#include <filesystem>
#include <system_error>

namespace gw {

bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Someone else may have made it meanwhile: what counts is that the directory is there now.
  return !path.empty() && std::filesystem::is_directory(path, ec);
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
