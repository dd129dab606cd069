// The decoder service (tz_common.so) and the GPU decoder library (VYNVD.so) of the tests.
// TZC_GlobalInit fails when the file "refuse" lies in its folder. Calls are appended to
// the file STUB_PLUGIN_LOG names.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {
void log_line(const std::string& line) {
  if (const char* path = std::getenv("STUB_PLUGIN_LOG"))
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
}
}  // namespace

#ifdef STUB_VYNVD
STUB_API int VYNVD_GlobalInit(const char* folder, int, int) {
  log_line(std::string("vynvd init ") + folder);
  return 0;
}
STUB_API void VYNVD_GlobalClose() { log_line("vynvd close"); }
#else
STUB_API int TZC_GlobalInit(const char* folder) {
  log_line(std::string("tzc init ") + folder);
  return access((std::string(folder) + "refuse").c_str(), F_OK) == 0 ? 3 : 0;
}
STUB_API void TZC_GlobalClose() { log_line("tzc close"); }
STUB_API void* TZC_Create() { return nullptr; }
STUB_API void* TZC_Delete() { return nullptr; }
STUB_API void* TZC_Decode() { return nullptr; }
#endif
