// The loader's process-wide part: the plug-in directory, the decoder service tz_common and
// the optional GPU decoder library.
#include <dlfcn.h>
#include <limits.h>

#include <cstdlib>
#include <mutex>

#include "debuglog/debug_files.h"
#include "plugin/csvd.h"
#include "trust.h"

namespace csvd {

namespace {

// Lock discipline: g_lock guards everything below; it is taken by the global start and
// stop only, never while a decoder object works.
std::mutex g_lock;
int g_count = 0;
void* g_tzc = nullptr;
TZC_GlobalClose_fn g_tzc_close = nullptr;
void* g_vynvd = nullptr;
VYNVD_GlobalClose_fn g_vynvd_close = nullptr;

template <class F>
F symbol(void* module, const char* name) {
  return reinterpret_cast<F>(::dlsym(module, name));
}

}  // namespace

int CSVD_GlobalInit(const char* plugin_dir) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count > 0) {
    ++g_count;
    return 0;
  }
  char real[PATH_MAX];
  if (!plugin_dir || !::realpath(plugin_dir, real)) {
    debuglog::csvd_line("CSVD_GlobalInit failed 1, Path: %s\n", plugin_dir ? plugin_dir : "");
    return -1;
  }
  const std::string dir = std::string(real) + "/";
  const std::string folder = dir + "P00001_VY/";
  g_tzc = load_trusted(dir, folder + "tz_common.so");
  if (!g_tzc) {
    debuglog::csvd_line("CSVD_GlobalInit failed 1, Path: %s\n", folder.c_str());
    return -1;
  }
  const auto init = symbol<TZC_GlobalInit_fn>(g_tzc, "TZC_GlobalInit");
  g_tzc_close = symbol<TZC_GlobalClose_fn>(g_tzc, "TZC_GlobalClose");
  const bool complete = init && g_tzc_close && symbol<TZC_Any_fn>(g_tzc, "TZC_Create") &&
                        symbol<TZC_Any_fn>(g_tzc, "TZC_Delete") && symbol<TZC_Any_fn>(g_tzc, "TZC_Decode");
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
    ::dlclose(g_tzc);
    g_tzc = nullptr;
    return -2;
  }
  // The GPU decoder library is optional: its absence or its failure is only logged.
  g_vynvd = load_trusted(dir, folder + "VYNVD.so");
  const auto vy_init = g_vynvd ? symbol<VYNVD_GlobalInit_fn>(g_vynvd, "VYNVD_GlobalInit") : nullptr;
  g_vynvd_close = g_vynvd ? symbol<VYNVD_GlobalClose_fn>(g_vynvd, "VYNVD_GlobalClose") : nullptr;
  if (vy_init && g_vynvd_close) {
    int vy = -1;
    try {
      vy = vy_init(folder.c_str(), 0, 0);
    } catch (...) {
    }
    debuglog::csvd_line("VYNVD_GlobalInit, rv: %d, Path: %s\n", vy, folder.c_str());
  } else {
    if (g_vynvd) ::dlclose(g_vynvd);
    g_vynvd = nullptr;
    g_vynvd_close = nullptr;
    debuglog::csvd_line("VYNVD Load Failed: %s\n", folder.c_str());
  }
  set_plugin_dir(dir);
  g_count = 1;
  return 0;
}

void CSVD_GlobalClose() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count == 0 || --g_count > 0) return;
  if (g_vynvd) {
    try {
      g_vynvd_close();
    } catch (...) {
    }
    ::dlclose(g_vynvd);
    g_vynvd = nullptr;
  }
  if (g_tzc) {
    try {
      g_tzc_close();
    } catch (...) {
    }
    ::dlclose(g_tzc);
    g_tzc = nullptr;
  }
  set_plugin_dir({});
}

}  // namespace csvd
