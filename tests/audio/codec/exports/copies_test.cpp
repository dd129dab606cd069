// Two libraries that carry the audio codec library keep separate start-up counts and
// plug-in modes, as each of the original libraries had its own copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "test_media.h"

namespace {

struct Probe {
  explicit Probe(const char* path, const std::string& prefix) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle, nullptr) << dlerror();
    startup = reinterpret_cast<void (*)(const char*)>(dlsym(handle, (prefix + "_Startup").c_str()));
    cleanup = reinterpret_cast<void (*)()>(dlsym(handle, (prefix + "_Cleanup").c_str()));
    plugin_mode = reinterpret_cast<int (*)()>(dlsym(handle, (prefix + "_PluginMode").c_str()));
    count = reinterpret_cast<int (*)()>(dlsym(handle, (prefix + "_Count").c_str()));
  }
  // Left loaded: the leak checker cannot name a library that is gone.
  void* handle;
  void (*startup)(const char*) = nullptr;
  void (*cleanup)() = nullptr;
  int (*plugin_mode)() = nullptr;
  int (*count)() = nullptr;
};

}  // namespace

TEST(AudioCodecCopies, EachLibraryKeepsItsOwnStartupState) {
  Probe a(PROBE_A, "AcProbeA"), b(PROBE_B, "AcProbeB");
  ASSERT_TRUE(a.startup && a.plugin_mode && a.count && a.cleanup);
  ASSERT_TRUE(b.startup && b.plugin_mode && b.count && b.cleanup);
  testmedia::TempDir dir;
  const std::string path = dir.path().string() + "/";
  a.startup(path.c_str());
  EXPECT_EQ(a.plugin_mode(), 1);
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.plugin_mode(), 0);
  EXPECT_EQ(b.count(), 0);
  b.startup(nullptr);
  b.startup(path.c_str());  // only the first start-up decides
  EXPECT_EQ(b.plugin_mode(), 0);
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(a.count(), 1);
  a.cleanup();
  EXPECT_EQ(a.count(), 0);
  EXPECT_EQ(a.plugin_mode(), 1);  // plug-in mode stays for the life of the process
  b.cleanup();
  b.cleanup();
}
