// A named POSIX shared-memory object mapped for reading and writing (the stand-in for the
// paging-file mappings of the server's platform). Objects this process makes are mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace shmdec {

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { destroy(); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Makes the object "/VYSHM&" + name of `size` bytes, or opens it when it exists (`existed`
  // tells which, learnt from a first try with O_EXCL): 0; -2 it cannot be made or opened
  // (or an existing one stays smaller than size, or is not private, below); -3 it cannot be
  // mapped. An existing object is private when its owner is this process's user or root
  // and its mode is 0600; one that is not is refused with a debug-log line.
  int create(const std::string& name, std::size_t size, bool& existed);
  // Opens an object another process made: 0; -1 there is none; -2 it cannot be opened, is
  // not private (as above) or is smaller than size; -3 it cannot be mapped for lack of
  // memory; -4 for another cause.
  int open_existing(const std::string& name, std::size_t size);
  // Unmaps and closes; removes the name when asked.
  void destroy(bool unlink_name = false);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }

 private:
  int map(int fd, std::size_t size);

  std::string name_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// True when the name can become an object name: not empty, no '/', not too long.
bool valid_object_name(const std::string& name);

}  // namespace shmdec
