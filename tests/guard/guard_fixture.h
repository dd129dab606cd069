// What the guard's tests share: a scratch directory, small files, copies of programs
// under chosen names, and waiting for a condition.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace guard_test {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "guard_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The directory's random six characters: program names built with it are the test's
  // own, so tests running side by side never find each other's processes.
  std::string tag() const { return path_.substr(path_.size() - 6); }
  std::string unique(const std::string& base) const { return base + tag(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name`, with `mode` (0644 unless told).
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string p = *this / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A copy of the program `from` named `name`, executable.
  std::string program(const std::string& from, const std::string& name) const {
    const std::string p = *this / name;
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

// How long a wait for what should come soon may last: it only guards a hang, so it holds on
// a loaded machine under the sanitizers.
inline constexpr std::chrono::milliseconds kHangGuard{30000};

// Polls `pred` every 10 ms until it holds or `limit` has passed.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = kHangGuard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace guard_test
