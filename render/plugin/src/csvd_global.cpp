// The loader's process-wide part: the plug-in directory, the decoder service tz_common and
// the optional GPU decoder library.
#include <dlfcn.h>
#include <limits.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "debuglog/debug_files.h"
#include "lifetime/start_count.h"
#include "plugin/csvd.h"
#include "trust.h"

namespace csvd {

namespace {

// The loader's process-wide state (its start-up has no handle). Never destroyed: a
// program may end without CSVD_GlobalClose while a decoder still runs.
//
// Lock discipline: the count's lock orders start-up and clean-up and guards the modules and
// their close calls, which only the first start-up and the last clean-up touch; it is never
// taken while a decoder object works. `dir_lock` guards `dir`, which decoder objects read
// on any thread; it is a leaf.
struct Loader {
  lifetime::StartCount count;
  void* tzc = nullptr;
  TZC_GlobalClose_fn tzc_close = nullptr;
  void* vynvd = nullptr;
  VYNVD_GlobalClose_fn vynvd_close = nullptr;
  std::mutex dir_lock;
  std::string dir;
};

Loader& loader() {
  static Loader* const l = new Loader;
  return *l;
}

void set_plugin_dir(std::string dir) {
  Loader& l = loader();
  std::lock_guard<std::mutex> hold(l.dir_lock);
  l.dir = std::move(dir);
}

template <class F>
F symbol(void* module, const char* name) {
  return reinterpret_cast<F>(::dlsym(module, name));
}

int first_init(Loader& l, const char* plugin_dir) {
  char real[PATH_MAX];
  if (!plugin_dir || !::realpath(plugin_dir, real)) {
    debuglog::csvd_line("CSVD_GlobalInit failed 1, Path: %s\n", plugin_dir ? plugin_dir : "");
    return -1;
  }
  const std::string dir = std::string(real) + "/";
  const std::string folder = dir + "P00001_VY/";
  l.tzc = load_trusted(dir, folder + "tz_common.so");
  if (!l.tzc) {
    debuglog::csvd_line("CSVD_GlobalInit failed 1, Path: %s\n", folder.c_str());
    return -1;
  }
  const auto init = symbol<TZC_GlobalInit_fn>(l.tzc, "TZC_GlobalInit");
  l.tzc_close = symbol<TZC_GlobalClose_fn>(l.tzc, "TZC_GlobalClose");
  const bool complete = init && l.tzc_close && symbol<TZC_Any_fn>(l.tzc, "TZC_Create") &&
                        symbol<TZC_Any_fn>(l.tzc, "TZC_Delete") && symbol<TZC_Any_fn>(l.tzc, "TZC_Decode");
  int rv = -1;
  if (complete) {
    try {
      rv = init(folder.c_str());
    } catch (...) {
      rv = -1;
    }
    debuglog::csvd_line("TZC_GlobalInit, rv: %d\n", rv);
  }
  if (rv != 0) {
    ::dlclose(l.tzc);
    l.tzc = nullptr;
    return -2;
  }
  // The GPU decoder library is optional: its absence or its failure is only logged.
  l.vynvd = load_trusted(dir, folder + "VYNVD.so");
  const auto vy_init = l.vynvd ? symbol<VYNVD_GlobalInit_fn>(l.vynvd, "VYNVD_GlobalInit") : nullptr;
  l.vynvd_close = l.vynvd ? symbol<VYNVD_GlobalClose_fn>(l.vynvd, "VYNVD_GlobalClose") : nullptr;
  if (vy_init && l.vynvd_close) {
    int vy = -1;
    try {
      vy = vy_init(folder.c_str(), 0, 0);
    } catch (...) {
    }
    debuglog::csvd_line("VYNVD_GlobalInit, rv: %d, Path: %s\n", vy, folder.c_str());
  } else {
    if (l.vynvd) ::dlclose(l.vynvd);
    l.vynvd = nullptr;
    l.vynvd_close = nullptr;
    debuglog::csvd_line("VYNVD Load Failed: %s\n", folder.c_str());
  }
  set_plugin_dir(dir);
  return 0;
}

void last_close(Loader& l) {
  if (l.vynvd) {
    try {
      l.vynvd_close();
    } catch (...) {
    }
    ::dlclose(l.vynvd);
    l.vynvd = nullptr;
  }
  if (l.tzc) {
    try {
      l.tzc_close();
    } catch (...) {
    }
    ::dlclose(l.tzc);
    l.tzc = nullptr;
  }
  set_plugin_dir({});
}

}  // namespace

std::string plugin_dir() {
  Loader& l = loader();
  std::lock_guard<std::mutex> hold(l.dir_lock);
  return l.dir;
}

int CSVD_GlobalInit(const char* plugin_dir) {
  return loader().count.start([plugin_dir] { return first_init(loader(), plugin_dir); });
}

void CSVD_GlobalClose() {
  loader().count.stop([] { last_close(loader()); });
}

}  // namespace csvd
