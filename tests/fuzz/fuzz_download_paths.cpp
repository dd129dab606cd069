// Drives the checks of where a download may write, and of which file a static request
// serves, against a real folder tree, and judges what they decide rather than only that
// they do not crash: a target accepted lies inside the download root and is what the path
// names, a path refused made nothing, the directories made are all inside the root (also
// when the tree changes between the check and the making) and are gone again on failure,
// and a static file lies strictly inside the served folder.
//
// Input: byte 0 picks a change of the tree made between the check and the making of the
// directories, byte 1 where it is made, the rest is the page's local path (and, as it
// stands, a static request's URI path). There each capital letter stands for one name of
// the tree (see expand()), so that a single changed byte leads somewhere else in it; every
// other byte stands for itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "download/download_path.h"
#include "static_path.h"
#include "text/percent.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool within(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

// Every entry below `dir` with its kind, a link's target or a file's text: what a change
// anywhere in the tree would show in.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    const fs::file_status st = fs::symlink_status(p);
    std::string what = std::to_string(static_cast<int>(st.type()));
    if (fs::is_symlink(st)) what += " -> " + fs::read_symlink(p).string();
    if (fs::is_regular_file(st)) {
      // The tree's files are a few bytes: no stream and its buffer for each of them.
      char text[64];
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text) : -1;
      if (fd >= 0) ::close(fd);
      what += " " + std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    out[p.string()] = what;
  }
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) std::abort();
  ::close(fd);
}

struct Tree {
  std::string base, root, outside;
  std::map<std::string, std::string> pristine;  // the whole tree as reset() leaves it
  bool changed = true;                          // set once the making or a change may have touched it

  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-download-paths-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = real(tmpl);
    root = base + "/root";
    outside = base + "/outside";
    fs::create_directories(outside + "/odir");
    fs::create_directories(base + "/root2");  // shares the root's name as a prefix
    write_file(outside + "/victim.mp4", "mine");
    write_file(base + "/root2/victim.mp4", "mine too");
  }

  // The root as every input finds it, whatever the one before made or swapped.
  void reset() {
    if (!changed) return;
    changed = false;
    std::error_code ec;
    fs::remove_all(outside + "/moved", ec);
    fs::remove_all(root);
    fs::create_directories(root + "/sub/deep");
    fs::create_directories(root + "/dir.mp4");  // a directory where a file is expected
    write_file(root + "/file.mp4", "x");
    write_file(root + "/sub/file.mp4", "y");
    ::mkfifo((root + "/pipe.mp4").c_str(), 0600);
    fs::create_symlink(root + "/sub", root + "/in");
    fs::create_symlink("sub/deep", root + "/inrel");
    fs::create_symlink(".", root + "/self");
    fs::create_symlink("..", root + "/up");
    fs::create_symlink("../outside", root + "/out");
    fs::create_symlink("../root2", root + "/sib");
    fs::create_symlink("nowhere", root + "/dangling");
    fs::create_symlink("../outside/victim.mp4", root + "/link.mp4");
    fs::create_symlink("file.mp4", root + "/inlink.mp4");
    if (pristine.empty()) pristine = snapshot(base);
  }
};

Tree& tree() {
  static Tree* t = new Tree();  // lives for the process
  static const int removed_at_exit = std::atexit([] {
    std::error_code ec;
    fs::remove_all(t->base, ec);
  });
  (void)removed_at_exit;
  return *t;
}

std::string expand(const std::string& text, const Tree& t) {
  const std::string names[26] = {t.root,     t.outside,   t.base,       "sub",        "deep",     "in",
                                 "inrel",    "self",      "up",         "out",        "sib",      "dangling",
                                 "link.mp4", "inlink.mp4", "file.mp4",  "dir.mp4",    "pipe.mp4", "victim.mp4",
                                 "x.mp4",    "root",      "root2",      "outside",    "odir",     "..",
                                 "%2e%2e",   std::string(255, 'n')};
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += names[c - 'A'];
    } else {
      out += c;
    }
  }
  return out;
}

// The names of a path as the page wrote them, without empty ones and ".".
std::vector<std::string> names_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string n = path.substr(at, slash - at);
    if (!n.empty() && n != ".") out.push_back(n);
    at = slash + 1;
  }
  return out;
}

// The rules a path is refused by whatever the tree holds.
bool refused_by_its_text(const std::string& path) {
  if (path.empty() || path.size() > gw::kMaxLocalPath || path.back() == '/') return true;
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) return true;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '\\') return true;
  const std::vector<std::string> names = names_of(path);
  if (names.empty() || names.size() > gw::kMaxLocalDepth) return true;
  for (const std::string& n : names)
    if (n == ".." || n.size() > 255) return true;
  return false;
}

bool plain_name(const std::string& n) {
  return !n.empty() && n.size() <= 255 && n != "." && n != ".." && n.find('/') == std::string::npos;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void check_target(const Tree& t, const std::string& path, const gw::DownloadTarget& got) {
  if (got.root != t.root || real(got.root) != got.root) fail("root not resolved", got.root);
  if (real(got.dir) != got.dir) fail("dir not resolved", got.dir);
  if (!within(got.dir, got.root)) fail("dir outside the root", got.dir);
  if (!plain_name(got.name)) fail("name not plain", got.name);
  for (const std::string& m : got.missing)
    if (!plain_name(m)) fail("missing name not plain", m);
  // The target is the one the path names: its last names are the ones still missing and
  // the file's, and the rest leads to the same directory.
  const std::vector<std::string> names = names_of(path[0] == '/' ? path : t.root + "/" + path);
  if (names.size() < got.missing.size() + 1 || names.back() != got.name) fail("another name", path);
  std::string lead = "/";
  for (std::size_t i = 0; i + got.missing.size() + 1 < names.size(); ++i) lead += names[i] + "/";
  for (std::size_t i = 0; i < got.missing.size(); ++i)
    if (names[names.size() - 1 - got.missing.size() + i] != got.missing[i]) fail("other directories", path);
  if (!same_file(lead, got.dir)) fail("another directory", path + " -> " + got.dir);
  if (!got.missing.empty() && fs::exists(fs::symlink_status(got.dir + "/" + got.missing[0])))
    fail("an existing directory counted as missing", path);
  if (got.missing.empty()) {
    struct stat st {};
    if (::lstat(got.path().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail("final name no regular file", path);
  }
}

// A change of the tree between the check and the making, as another program could make it.
void change_tree(const Tree& t, const gw::DownloadTarget& got, std::uint8_t op, std::uint8_t where) {
  std::vector<std::string> dirs;  // the directories below the root on the way to the target
  for (std::string d = got.dir; d != t.root && within(d, t.root); d = d.substr(0, d.find_last_of('/')))
    dirs.insert(dirs.begin(), d);
  std::error_code ec;
  switch (op % 8) {
    case 1:  // the topmost directory on the way moved out, a link to it left in its place
    case 2:  // the same for any directory on the way
    case 7:  // a directory on the way replaced by a link to the root's parent
      if (dirs.empty()) return;
      {
        const std::string d = dirs[op % 8 == 1 ? 0 : where % dirs.size()];
        fs::rename(d, op % 8 == 7 ? t.root + "/aside" : t.outside + "/moved", ec);
        fs::create_symlink(op % 8 == 7 ? ".." : t.outside + "/moved", d, ec);
      }
      return;
    case 3:  // a missing directory made meanwhile, down to one of them turned into a link
    case 4:  // ... or into a file
    case 5:  // ... or made as a directory
      if (got.missing.empty()) return;
      {
        const std::size_t last = where % got.missing.size();
        std::string d = got.dir;
        for (std::size_t i = 0; i < last; ++i) fs::create_directory(d += "/" + got.missing[i], ec);
        d += "/" + got.missing[last];
        if (op % 8 == 3) fs::create_symlink(t.outside + "/odir", d, ec);
        if (op % 8 == 4) write_file(d, "f");
        if (op % 8 == 5) fs::create_directory(d, ec);
      }
      return;
    case 6:  // the final name turned into a link leading out
      if (got.missing.empty()) {
        fs::remove(got.path(), ec);
        fs::create_symlink(t.outside + "/victim.mp4", got.path(), ec);
      }
      return;
    default:
      return;
  }
}

void check_making(const Tree& t, gw::DownloadTarget got, std::uint8_t op, std::uint8_t where) {
  change_tree(t, got, op, where);
  const auto before_root = snapshot(t.root);
  const auto before_outside = snapshot(t.base + "/outside");
  const gw::DownloadTarget asked = got;
  const int rc = gw::make_target_dirs(got);
  if (snapshot(t.base + "/outside") != before_outside) fail("made something outside the root", asked.path());
  const auto after_root = snapshot(t.root);
  if (rc != 0) {
    if (after_root != before_root) fail("directories left after a failure", asked.path());
    return;
  }
  if (!got.missing.empty()) fail("missing after making", got.path());
  if (real(got.dir) != got.dir || !within(got.dir, t.root)) fail("made outside the root", got.dir);
  struct stat st {};
  if (::lstat(got.path().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail("final name no regular file", got.path());
  for (const auto& [p, what] : after_root) {
    if (before_root.count(p)) continue;
    if (!fs::is_directory(fs::symlink_status(p)) || !within(real(p), t.root)) fail("made no directory in the root", p);
  }
}

void check_static(const Tree& t, const std::string& uri) {
  const std::optional<std::string> path = text::percent_decode(uri);
  if (!path) return;
  const std::optional<std::string> file = httpkit::detail::static_file_path(t.root, *path);
  if (!file) return;
  if (path->find("..") != std::string::npos || path->find('\\') != std::string::npos ||
      path->find('\0') != std::string::npos)
    fail("static path with a refused text", *path);
  if (real(*file) != *file) fail("static file not canonical", *file);
  if (*file == t.root || !within(*file, t.root)) fail("static file outside the folder", *file);
  if (!same_file(*file, t.root + "/" + *path)) fail("static file is another one", *path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Tree& t = tree();
  t.reset();
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string path = expand(text, t);

  check_static(t, path);

  gw::DownloadTarget got;
  const int rc = gw::resolve_download_target(t.root, path, got);
  if (snapshot(t.base) != t.pristine) fail("resolving changed the tree", path);
  if (rc != 0 && rc != -1102) fail("unexpected result", std::to_string(rc));
  if (rc == 0 && refused_by_its_text(path)) fail("accepted a path its text refuses", path);
  if (rc != 0) return 0;
  check_target(t, path, got);
  t.changed = true;
  check_making(t, got, data[0], data[1]);
  return 0;
}
