// Where a download may write. The page names the local file, but any page that has logged
// in can drive the gateway, so every file lands inside one download root: a relative path
// is taken under the root, an absolute one must lie inside it once its existing
// directories are resolved, and the final name is never followed through a link. The
// path's length and depth are bounded first, as a file manager bounds them, so that what
// the HTTP thread does for one request stays small whatever the page sends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gw {

// The user's download directory: XDG_DOWNLOAD_DIR from the environment, else the one the
// XDG user-dirs file names ($XDG_CONFIG_HOME/user-dirs.dirs, ~/.config by default), else
// $HOME/Downloads. Empty when there is no home directory.
std::string default_download_root();

// The longest local path taken, in bytes, and the most names it may hold.
inline constexpr std::size_t kMaxLocalPath = 4096;
inline constexpr std::size_t kMaxLocalDepth = 64;

struct DownloadTarget {
  std::string root;                  // the root, resolved (no links, no "..")
  std::string dir;                   // the deepest existing directory of the target, resolved
  std::vector<std::string> missing;  // the directories still to be made under `dir`, in order
  std::string name;                  // the file name
  std::vector<std::string> made;     // the directories make_target_dirs made, from the root, in order

  // The target's full path (valid once `missing` is empty).
  std::string path() const { return dir + "/" + name; }
};

// Places the page's local path inside `root` without creating anything but the root
// itself (made when missing). 0 with `out` set; -1102 for an empty path or name, a path
// over kMaxLocalPath bytes or kMaxLocalDepth names (or one whose files would pass the
// system's path limit once under the root), a NUL,
// control character or backslash, a ".." component, a name over 255 bytes, a path that
// leads outside the root (also through a linked directory), a component that is no
// directory, or a final name that is a link or no regular file; -1 when the root cannot
// be made or resolved.
int resolve_download_target(const std::string& root, const std::string& local_path, DownloadTarget& out);

// Enters the target's directory from the root and makes its missing directories, one level
// at a time from an open handle of the one above, never following a link (a name that is
// no directory, or became a link, stops it), and checks the final name again: 0 with
// `target.made` naming what it made, -1102 (a path that now leads elsewhere) or -1; on
// failure the directories it made are removed again.
int make_target_dirs(DownloadTarget& target);

// The names of a path, without empty ones and ".".
std::vector<std::string> path_components(const std::string& path);

// Removes the directory `path` (from the root) when it is empty, entering the folders above
// it from the root without following a link: whether it is gone.
bool remove_empty_dir(const std::string& root, const std::string& path);

}  // namespace gw
