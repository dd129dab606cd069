// Where a download may write. The page names the local file, but any page that has logged
// in can drive the gateway, so every file lands inside one download root: a relative path
// is taken under the root, an absolute one must lie inside it once its existing
// directories are resolved, and the final name is never followed through a link.
#pragma once

#include <string>
#include <vector>

namespace gw {

// The user's download directory: XDG_DOWNLOAD_DIR from the environment, else the one the
// XDG user-dirs file names ($XDG_CONFIG_HOME/user-dirs.dirs, ~/.config by default), else
// $HOME/Downloads. Empty when there is no home directory.
std::string default_download_root();

struct DownloadTarget {
  std::string root;                  // the root, resolved (no links, no "..")
  std::string dir;                   // the deepest existing directory of the target, resolved
  std::vector<std::string> missing;  // the directories still to be made under `dir`, in order
  std::string name;                  // the file name

  // The target's full path (valid once `missing` is empty).
  std::string path() const { return dir + "/" + name; }
};

// Places the page's local path inside `root` without creating anything but the root
// itself (made when missing). 0 with `out` set; -1102 for an empty path or name, a NUL,
// control character or backslash, a ".." component, a name over 255 bytes, a path that
// leads outside the root (also through a linked directory), a component that is no
// directory, or a final name that is a link or no regular file; -1 when the root cannot
// be made or resolved.
int resolve_download_target(const std::string& root, const std::string& local_path, DownloadTarget& out);

// Makes the target's missing directories, each one checked to resolve inside the root,
// and checks the final name again: 0, -1102 (a path that now leads elsewhere) or -1.
int make_target_dirs(DownloadTarget& target);

}  // namespace gw
