// What the decoder and encoder plug-in layers share: the folder rule, the listing of the
// plug-in directory, and loading a trusted file by absolute path. A plug-in's own libraries come through its RPATH, so
// there is no process-wide search directory to set or reset here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "plugin/guard.h"

namespace audiocodec {

// The producer or codec id of a folder named "P#####_..." or "p#####_..." (at least 7
// characters), or -1.
int parsePluginDirId(const char* name);
// True when the path exists and is a directory.
bool isDirectory(const char* path);

namespace plugin {

// The longest plug-in directory accepted: longer ones are refused, never cut.
inline constexpr std::size_t kMaxDirLength = 255;

// One plug-in directory of one layer (decoder or encoder). Lock: `mutex_` guards `dir_`;
// start-up writes it, loads on any thread read it.
class DirectorySetting {
 public:
  // Keeps `dir` as an absolute path ending in '/': false (nothing kept) for NULL, a path
  // over 255 characters or one that cannot be resolved.
  bool set(const char* dir);
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string dir_;
};

// The first folder of `dir` (in name order) that is a directory serving `id`.
// 0 with `folder` = dir + name + "/"; -101 the directory cannot be listed; -102 none.
int find_folder(const std::string& dir, std::uint16_t id, std::string& folder);

// A loaded plug-in object: dlopen of an absolute path with RTLD_NOW | RTLD_LOCAL once
// filetrust::dlopen_trusted passes it (every directory from the root, the folder and the
// file owned by root or the running user and closed to writing by others, no link on the
// way); a refusal or a failure is one diagnostic line naming `who`.
class Module {
 public:
  Module() = default;
  ~Module() { close(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool open(const std::string& path, const char* who);
  void close();
  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

// The codes a layer gives for the steps of a load that fail.
struct LoadCodes {
  int no_plugin;  // the file would not load
  int entry;      // an entry point is missing
  int create;     // the plug-in made no instance
};

// The load both layers do: the folder of `dir` serving `id`, its file `file_name`, the
// entries `resolve(module)` takes (false when one is missing), then `create(folder)` under
// the guard (0 when the plug-in made its instance). 0, find_folder's code, or the code of
// the step that failed; the caller unloads after a failure.
template <class Resolve, class Create>
int load_plugin(Module& module, const std::string& dir, std::uint16_t id, const char* file_name, const char* who,
                const LoadCodes& codes, Resolve&& resolve, Create&& create) {
  std::string folder;
  const int found = find_folder(dir, id, folder);
  if (found != 0) return found;
  if (!module.open(folder + file_name, who)) return codes.no_plugin;
  if (!resolve(module)) return codes.entry;
  if (guarded([&] { return create(folder); }, -1) != 0) return codes.create;
  return 0;
}

}  // namespace plugin
}  // namespace audiocodec
