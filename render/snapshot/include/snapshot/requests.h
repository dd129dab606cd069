// The snapshot requests of one render instance. A request only marks the instance; its
// next video step makes the RGB copy of the picture and serves what waits.
//
// Lock discipline: lock_ (the instance's snapshot lock) guards every field. The video step
// writes the files and compresses the memory JPEG under it; the caller of wait_memory
// sleeps on changed_ without it. Nothing else is called under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/snapshot.h"

namespace snapshot {

class Requests {
 public:
  // A file snapshot of the next picture: the path (its kind already known) replaces any
  // that waits.
  void request_file(std::string path, Kind kind);

  // A memory snapshot, in two steps: mark_memory marks one as pending (0; 1 when another
  // is pending already; -10 when the instance is closing), then wait_memory waits at most
  // `limit` for the next picture's JPEG: 0 with the JPEG copied and *length, *width,
  // *height set; -1 compressing the picture failed; -8 the buffer is smaller than the
  // JPEG; -10 no picture came in time (the mark is cleared), or the instance is closing.
  // The JPEG is not kept after the answer.
  int mark_memory();
  int wait_memory(unsigned char* buffer, int* length, int* width, int* height, std::chrono::milliseconds limit);

  // Video step: whether a request waits (the picture is then needed as RGB).
  bool pending() const;
  // Video step: serves what waits with this picture. Returns the path of a file snapshot
  // it wrote (whatever the writer answered), for the snapshot's side file.
  std::optional<std::string> serve(const std::uint8_t* bgr, int width, int height);

  // Closing the instance: begin_close makes a waiting wait_memory answer -10 (and every
  // later mark_memory); wait_closed returns once no caller is left between mark_memory
  // and the end of wait_memory.
  void begin_close();
  void wait_closed();

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;

  std::string file_path_;
  Kind file_kind_ = Kind::kNone;
  bool file_pending_ = false;

  bool mem_pending_ = false;
  bool mem_ready_ = false;
  int mem_result_ = 0;
  std::vector<std::uint8_t> jpeg_;
  int mem_width_ = 0;
  int mem_height_ = 0;

  int waiters_ = 0;
  bool closing_ = false;
};

}  // namespace snapshot
