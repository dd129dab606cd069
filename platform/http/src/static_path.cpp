/*
 * Turns a decoded URI path into the canonical file it names under a root, by resolving both with
 * realpath and comparing them as prefixes.
 */
#include "static_path.h"

#include <climits>
#include <cstdlib>

namespace httpkit::detail {

namespace {

std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> static_file_path(const std::string& root, const std::string& path) {
  if (path.find("..") != std::string::npos || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return std::nullopt;
  auto base = canonical(root);
  auto full = canonical(root + "/" + path);
  // A prefix alone would let root /srv/www accept /srv/wwwx/a, so the next byte must be '/' unless
  // the root itself ends in '/'.
  if (base && full && full->size() > base->size() + 1 && full->compare(0, base->size(), *base) == 0 &&
      ((*base)[base->size() - 1] == '/' || (*full)[base->size()] == '/'))
    return full;
  return std::nullopt;
}

}  // namespace httpkit::detail
