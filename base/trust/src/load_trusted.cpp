// Loading by the checked path rather than by /proc/self/fd/N: the loader takes $ORIGIN from
// the name it was given, and plug-ins find their own libraries through it. The path is safe
// to name twice because nobody but root or this user can change any part of it; that the
// mapped object is the checked file is still confirmed, from /proc/self/maps. Only the
// inode number is compared: on an overlay file system the maps name the device of the
// layer below while stat names the overlay's.
#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "trust/file_trust.h"

namespace filetrust {

namespace {

// The inode of the file mapped at `addr`, from /proc/self/maps.
bool mapped_inode(std::uintptr_t addr, ino_t& ino) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[4096 + 256];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %llu", &lo, &hi, &inode) != 3) continue;
    if (addr < lo || addr >= hi) continue;
    ino = static_cast<ino_t>(inode);
    found = true;
  }
  std::fclose(maps);
  return found;
}

}  // namespace

int dlopen_trusted(const std::string& path, int flags, void*& handle, std::string& why) {
  handle = nullptr;
  TrustedFile file;
  if (const int rc = open_trusted(path, Links::Refuse, file, why)) return rc;
  void* h = ::dlopen(file.path().c_str(), flags);
  if (h == nullptr) {
    const char* err = ::dlerror();
    why = file.path() + ": " + (err ? err : "cannot be loaded");
    return EIO;
  }
  // The dynamic section lies in a mapping of the object's own file.
  link_map* map = nullptr;
  ino_t ino = 0;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      !mapped_inode(reinterpret_cast<std::uintptr_t>(map->l_ld), ino) || ino != file.status().st_ino) {
    ::dlclose(h);
    why = file.path() + ": the object loaded is not the file checked";
    return EIO;
  }
  handle = h;
  return 0;
}

}  // namespace filetrust
