// The shared-memory checks' helpers: the test decoder server as a child process, another
// client process, and the control block read from the outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shm/layout.h"

extern char** environ;

namespace shmtest {

// A child process whose standard output is read line by line, standard input held open.
class Child {
 public:
  bool start(const std::vector<std::string>& args) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    out_ = fdopen(out[0], "r");
    in_ = in[1];
    return r == 0;
  }
  std::string line() {
    char buf[256];
    return out_ && std::fgets(buf, sizeof buf, out_) ? std::string(buf) : std::string();
  }
  // Closes its input and waits for it to end by itself.
  void finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Closes its input and stops it.
  void stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  ~Child() { stop(); }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  int in_ = -1;
};

// The control block seen from outside the client: each slot's fields.
class ControlView {
 public:
  explicit ControlView(const std::string& name) {
    const int fd = shm_open((std::string(shmdec::kObjectPrefix) + name + shmdec::kControlSuffix).c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    void* p = mmap(nullptr, shmdec::kControlSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) base_ = static_cast<const std::uint8_t*>(p);
  }
  ~ControlView() {
    if (base_) munmap(const_cast<std::uint8_t*>(base_), shmdec::kControlSize);
  }
  bool ok() const { return base_ != nullptr; }
  bool in_use(int slot) const { return base_[slot * shmdec::kSlotSize + shmdec::kSlotInUse] != 0; }
  std::int32_t i32(int slot, std::size_t field) const {
    std::int32_t v;
    std::memcpy(&v, base_ + slot * shmdec::kSlotSize + field, 4);
    return v;
  }

 private:
  const std::uint8_t* base_ = nullptr;
};

}  // namespace shmtest
