/*
 * Decides the writer from the extension of the last path component and builds the names of the
 * later files of a split recording. The first call to createFilePath gives the path as it is. Each
 * later call asks the callback, or numbers the base name.
 */
#include "file_naming.h"

#include <cstring>

#include "dremon_impl.h"

namespace dremon {
namespace {

// The file name: the text after the last '/'.
std::size_t name_start(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

bool equals_folded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<WriterKind> writer_for_path(std::string_view path) {
  // Only the part after the last '/' is searched, so a dot in a directory name, as in
  // "a.mp4/clip", yields no kind.
  const std::string_view name = path.substr(name_start(path));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (equals_folded(ext, "mp4")) return WriterKind::Mp4;
  if (equals_folded(ext, "wav")) return WriterKind::Wav;
  if (equals_folded(ext, "avi")) return WriterKind::Avi;
  return std::nullopt;
}

std::optional<std::string> numbered_path(const std::string& path, int counter) {
  const std::size_t dot = path.rfind('.');
  // A dot before the file name belongs to a directory: "dir.v2/clip" becomes "dir.v2/clip_1".
  const bool has_ext = dot != std::string::npos && dot >= name_start(path);
  std::string out = has_ext ? path.substr(0, dot) : path;
  out += '_';
  out += std::to_string(counter);
  if (has_ext) out.append(path, dot);
  if (out.size() > kMaxPathChars) return std::nullopt;
  return out;
}

}  // namespace dremon

std::optional<std::string> DremonImpl::createFilePath(const std::string& path) {
  if (fileCounter_ == 0) {
    fileCounter_ = 1;
    if (path.size() > dremon::kMaxPathChars) return std::nullopt;
    return path;
  }
  if (callback_) {
    char buffer[dremon::kMaxPathChars + 1] = {};
    // A name without its terminating zero in the buffer is refused, never cut.
    if (callback_(this, buffer, user_) == 0 && std::memchr(buffer, 0, sizeof buffer) != nullptr)
      return std::string(buffer);
  }
  auto next = dremon::numbered_path(path, fileCounter_);
  // The counter moves on only when a numbered name was built, so a name given by the callback does
  // not use up a number.
  if (next) ++fileCounter_;
  return next;
}
