// What the decoder and encoder plug-in layers share: the folder rule, the listing of the
// plug-in directory, and loading a trusted file by absolute path. A plug-in's own libraries come through its RPATH, so
// there is no process-wide search directory to set or reset here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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

}  // namespace plugin
}  // namespace audiocodec
