// The writer base: the eight operations the exports forward to (in this slot order), the
// naming of the files of a split recording, and the split rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dremon/dremon.h"

class DremonImpl {
 public:
  DremonImpl() = default;
  DremonImpl(const DremonImpl&) = delete;
  DremonImpl& operator=(const DremonImpl&) = delete;

  virtual int open(const char* path) = 0;
  virtual int close() = 0;
  virtual int setAudioOnly() = 0;
  virtual int setMaxFileLength(std::uint32_t length) = 0;
  virtual int pumpVideoFrame(const std::uint8_t* frame, int length) = 0;
  virtual int pumpAudioFrame(const std::uint8_t* frame, int length) = 0;
  virtual int pumpCallAudioFrame(const std::uint8_t* frame, int length) = 0;
  virtual int setPrivateData(const char* text) = 0;
  // What the writer holds: the bytes its files take on disk once finished as they stand
  // (every file of the recording so far), and the memory that grows with the frames written
  // (the index of the current file, kept until it is finished), by the writer's own count.
  struct Held {
    std::uint64_t file_bytes = 0;
    std::uint64_t index_bytes = 0;
  };
  virtual Held held() const = 0;
  // Destroying a writer through the base releases all of it; files are finished by close.
  virtual ~DremonImpl() = default;

  void setCreateFilePathCallback(CreateFilePathCallback callback, void* user) {
    callback_ = callback;
    user_ = user;
  }
  // The path of the next file: the path itself first, then the callback's name or
  // "base_N.ext"; nullopt when a name cannot be built whole.
  std::optional<std::string> createFilePath(const std::string& path);

 private:
  int fileCounter_ = 0;
  CreateFilePathCallback callback_ = nullptr;
  void* user_ = nullptr;
};

namespace dremon {

// The split rule of the MP4 and AVI writers, checked for every video frame.
class SplitClock {
 public:
  void setLength(std::uint32_t seconds) { length_ = seconds; }
  std::uint32_t length() const { return length_; }
  // Takes the frame's wall-clock seconds as the start when there is none yet.
  void observe(std::uint32_t seconds) {
    if (start_ == 0) start_ = seconds;
  }
  // True when the frame lies more than the split length past the start.
  bool due(std::uint32_t seconds) const { return length_ != 0 && seconds - start_ > length_; }
  void restart(std::uint32_t seconds) { start_ = seconds; }

 private:
  std::uint32_t start_ = 0;
  std::uint32_t length_ = 0;  // 0: never split
};

}  // namespace dremon
