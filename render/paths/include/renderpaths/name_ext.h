// Extensions of the render library's file names (".avi", ".bmp", ".jpg"), looked for in the
// file-name component only: a directory called "shots.jpg" says nothing about the file.
#pragma once

#include <string>
#include <string_view>

namespace renderpaths {

// The position of the first `ext` inside the file-name component of `path`, or npos.
inline std::size_t find_in_file_name(std::string_view path, std::string_view ext) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  return path.find(ext, name);
}

// The path up to that extension; the whole path when the name does not hold it.
inline std::string cut_at(std::string_view path, std::string_view ext) {
  return std::string(path.substr(0, find_in_file_name(path, ext)));
}

}  // namespace renderpaths
