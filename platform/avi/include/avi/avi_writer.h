// Our own AVI 1.0 writer, standing in for the platform's AVIFile interface.
//
// The first 2048 bytes are reserved for the header list (the main header and up to three
// stream lists, filled up with a JUNK chunk), so streams can be added at any time before
// the file is closed: the recorder makes its video stream on the first video frame and its
// audio streams later. Chunks ('00dc', '01wb', ...) go into LIST movi as they come; the idx1
// index is kept in memory and written at close, when the header, the stream lengths and
// the RIFF sizes are patched in place. Every chunk is written whole or not at all.
//
// Not thread-safe: one caller at a time (the recorder holds its lock around every call).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "avi/avi_format.h"

namespace platform::avi {

inline constexpr int kMaxStreams = 3;
inline constexpr std::size_t kMaxFormatSize = 64;         // room per strf in the reserved header
inline constexpr std::uint64_t kHeaderBytes = 2048;       // header list, JUNK and the movi list head
inline constexpr std::uint64_t kAvi10Limit = 1ull << 31;  // AVI 1.0 readers count in signed 32 bits

class AviWriter {
 public:
  AviWriter() = default;
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates (or empties) the file and writes an empty header: 0; -1 when it cannot be
  // created or written (nothing is left open). no_follow refuses a symbolic link at path.
  int create(const std::string& path, bool no_follow = false);
  bool is_open() const { return fd_ >= 0; }

  // Adds a stream: its number (0, 1, 2 in the order of adding), or -1 when no file is
  // open, three streams exist or the format is longer than kMaxFormatSize.
  int add_stream(const StreamHeader& header, std::span<const std::uint8_t> format, bool video);

  // Appends one chunk of the stream. flags go into its index entry (kKeyFrameFlag).
  // 0; -1 no such stream; -4 the chunk would take the finished file past the size limit
  // (2 GiB), nothing written; -5 the write failed, the file is cut back to before it.
  int write(int stream, std::span<const std::uint8_t> data, std::uint32_t flags);

  // True when chunks of these payload sizes would all still fit under the size limit.
  bool fits(std::span<const std::size_t> sizes) const;

  // Writes the index, patches header and sizes and closes: 0; -5 when any of that failed
  // (the file is closed all the same). Nothing to do when no file is open.
  int close();

  std::uint64_t size() const { return pos_; }
  std::uint32_t stream_length(int stream) const;
  // Tests only: a smaller limit than AVI 1.0's, to show the refusal without 2 GiB.
  void set_size_limit(std::uint64_t limit) { limit_ = limit; }

 private:
  struct Stream {
    StreamHeader header;
    std::vector<std::uint8_t> format;
    bool video = false;
    std::uint32_t chunk_id = 0;
    std::uint32_t max_chunk = 0;
    std::uint64_t bytes = 0;
  };

  std::vector<std::uint8_t> build_header(std::uint32_t riff_size, std::uint32_t movi_size) const;
  bool write_all(std::uint64_t at, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {},
                 std::span<const std::uint8_t> c = {});

  int fd_ = -1;
  std::uint64_t pos_ = 0;  // end of the movi data written so far
  std::uint64_t limit_ = kAvi10Limit;
  std::vector<Stream> streams_;
  std::vector<IndexEntry> index_;
};

}  // namespace platform::avi
