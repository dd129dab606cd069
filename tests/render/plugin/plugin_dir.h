// A plug-in directory of the test's own, filled with the stub plug-ins built beside the
// tests (copied, so that modes and owners are the test's to set).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace plugintest {

namespace fs = std::filesystem;

class PluginDir {
 public:
  PluginDir() {
    char t[] = "/tmp/belmar_plugins_XXXXXX";
    root_ = mkdtemp(t);
    log_ = root_ + ".log";
    setenv("STUB_PLUGIN_LOG", log_.c_str(), 1);
  }
  ~PluginDir() {
    fs::remove_all(root_);
    fs::remove(log_);
  }
  // The directory as given at start-up: with its trailing '/'.
  std::string path() const { return root_ + "/"; }
  // Copies a built stub into a folder of the directory (made 0755), the file 0755.
  std::string add(const std::string& folder, const std::string& built, const std::string& name) {
    const std::string dir = root_ + "/" + folder;
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    const std::string file = dir + "/" + name;
    fs::copy_file(built, file, fs::copy_options::overwrite_existing);
    chmod(file.c_str(), 0755);
    return file;
  }
  void add_service(bool with_gpu = false) {
    add("P00001_VY", STUB_TZ_COMMON, "tz_common.so");
    if (with_gpu) add("P00001_VY", STUB_VYNVD, "VYNVD.so");
  }
  std::string add_plugin(const std::string& folder) { return add(folder, STUB_OEM_VD, "OEM_VD.so"); }
  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void clear_log() const { fs::remove(log_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string log_;
};

}  // namespace plugintest
