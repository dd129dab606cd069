/*
 * Passes snapshot requests from caller threads to the video step. request_file and mark_memory
 * record a request under lock_, serve fulfils it with the next picture and signals changed_, and
 * wait_memory collects the memory result. waiters_ lets wait_closed block until no memory caller
 * remains.
 */
#include "snapshot/requests.h"

#include <cstdio>
#include <cstring>

namespace snapshot {

void Requests::request_file(std::string path, Kind kind) {
  std::lock_guard<std::mutex> hold(lock_);
  file_path_ = std::move(path);
  file_kind_ = kind;
  file_pending_ = true;
}

int Requests::mark_memory() {
  std::lock_guard<std::mutex> hold(lock_);
  if (closing_) return -10;
  if (mem_pending_) {
    std::printf("Belmar_SnapshotMem is busy.\r\n");
    std::fflush(stdout);
    return 1;
  }
  mem_pending_ = true;
  mem_ready_ = false;
  // Only wait_memory takes this count back, so each 0 answered here must be followed by
  // wait_memory, or wait_closed never returns.
  ++waiters_;
  return 0;
}

int Requests::wait_memory(unsigned char* buffer, int* length, int* width, int* height,
                          std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(lock_);
  // The predicate includes closing_, so begin_close wakes a waiter early; on a timeout `served` is
  // false.
  const bool served = changed_.wait_for(lk, limit, [this] { return mem_ready_ || closing_; });
  int result;
  if (!served || closing_) {
    result = -10;
  } else if (mem_result_ != 0) {
    result = -1;
  } else if (*length < 0 || static_cast<std::size_t>(*length) < jpeg_.size()) {
    std::printf("Belmar_SnapshotMem overflow.\r\n");
    std::fflush(stdout);
    result = -8;
  } else {
    std::memcpy(buffer, jpeg_.data(), jpeg_.size());
    *length = static_cast<int>(jpeg_.size());
    if (width) *width = mem_width_;
    if (height) *height = mem_height_;
    result = 0;
  }
  // Whatever the answer, the JPEG and the mark are dropped, so a picture served after a timeout is
  // never kept for the next mark.
  jpeg_.clear();
  jpeg_.shrink_to_fit();
  mem_pending_ = false;
  mem_ready_ = false;
  --waiters_;
  // Wakes wait_closed, which sleeps on this same condition variable until waiters_ reaches 0.
  changed_.notify_all();
  return result;
}

bool Requests::pending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return file_pending_ || (mem_pending_ && !mem_ready_);
}

std::optional<std::string> Requests::serve(const std::uint8_t* bgr, int width, int height) {
  std::lock_guard<std::mutex> hold(lock_);
  std::optional<std::string> written;
  if (file_pending_) {
    // A writer's failure ends that snapshot only; the picture goes on.
    if (file_kind_ == Kind::kBmp)
      Snapshot_SaveToFileBMP(file_path_.c_str(), bgr, width, height);
    else
      Snapshot_SaveToFileJPG(file_path_.c_str(), bgr, width, height);
    file_pending_ = false;
    written = file_path_;
  }
  // The !mem_ready_ test keeps a later picture from overwriting a JPEG the waiter has not
  // collected yet.
  if (mem_pending_ && !mem_ready_) {
    mem_result_ = Snapshot_SaveToMemJPG(jpeg_, bgr, width, height);
    mem_width_ = width;
    mem_height_ = height;
    mem_ready_ = true;
    changed_.notify_all();
  }
  return written;
}

void Requests::begin_close() {
  std::lock_guard<std::mutex> hold(lock_);
  closing_ = true;
  changed_.notify_all();
}

void Requests::wait_closed() {
  std::unique_lock<std::mutex> lk(lock_);
  changed_.wait(lk, [this] { return waiters_ == 0; });
}

}  // namespace snapshot
