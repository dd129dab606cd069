// Our own AVI 1.0 writer, standing in for the platform's AVIFile interface.
//
// The first 2048 bytes are reserved for the header list (the main header and up to three
// stream lists, filled up with a JUNK chunk), so streams can be added at any time before
// the file is closed: the recorder makes its video stream on the first video frame and its
// audio streams later. Chunks ('00dc', '01wb', ...) go into LIST movi as they come; the idx1
// index is kept in memory and written at close, when the header, the stream lengths and
// the RIFF sizes are patched in place. Every chunk is written whole or not at all.
//
// The chunks are gathered in a write buffer (a frame is often a few kilobytes, and a
// download writes thousands of them as fast as they arrive): the buffer goes out with the
// chunk that no longer fits in it, in one call, so a chunk larger than the buffer is never
// copied. What is left goes out at close with the index, before the header is patched: a
// file cut short by a crash keeps the head written at create.
//
// Not thread-safe: one caller at a time (the recorder holds its lock around every call).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "avi/avi_format.h"

namespace platform::avi {

inline constexpr int kMaxStreams = 3;
inline constexpr std::size_t kMaxFormatSize = 64;         // room per strf in the reserved header
inline constexpr std::uint64_t kHeaderBytes = 2048;       // header list, JUNK and the movi list head
inline constexpr std::uint64_t kAvi10Limit = 1ull << 31;  // AVI 1.0 readers count in signed 32 bits
inline constexpr std::size_t kWriteBuffer = 256 * 1024;
inline constexpr std::size_t kIndexBlockEntries = 4096;  // 64 KiB of index entries per block

class AviWriter {
 public:
  AviWriter() = default;
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates (or empties) the file and writes an empty header: 0; -1 when it cannot be
  // created or written (nothing is left open). no_follow refuses a symbolic link at path.
  // A file that is there already empty is not truncated again: ext4 takes any truncated
  // file for one being replaced and writes it all out at its close, on the caller's thread.
  int create(const std::string& path, bool no_follow = false);
  bool is_open() const { return fd_ >= 0; }

  // Adds a stream: its number (0, 1, 2 in the order of adding), or -1 when no file is
  // open, three streams exist or the format is longer than kMaxFormatSize.
  int add_stream(const StreamHeader& header, std::span<const std::uint8_t> format, bool video);

  // Appends one chunk of the stream. flags go into its index entry (kKeyFrameFlag).
  // 0; -1 no such stream; -4 the chunk would take the finished file past the size limit
  // (2 GiB), nothing written; -5 the write of the buffer with this chunk failed: the chunk
  // is dropped, the file cut back to the buffer's start, and the chunks buffered before it
  // are kept for the next write or close to try again.
  int write(int stream, std::span<const std::uint8_t> data, std::uint32_t flags);

  // True when chunks of these payload sizes would all still fit under the size limit.
  bool fits(std::span<const std::size_t> sizes) const;

  // Writes the buffered chunks and the index, patches header and sizes and closes: 0; -5
  // when any of that failed (the file is closed all the same, its header then the one
  // written at create). Nothing to do when no file is open.
  int close();

  // The size of the movi data so far, the buffered chunks counted.
  std::uint64_t size() const { return pos_; }
  // The memory the index holds now (whole blocks); it goes with close.
  std::size_t index_bytes() const { return index_.size() * sizeof(IndexBlock) + index_.capacity() * sizeof(void*); }
  // The bytes the file takes on disk once closed as it stands: the head, the chunks and the
  // index.
  std::uint64_t finished_size() const { return fd_ < 0 ? 0 : pos_ + 8 + kIndexEntrySize * entries_; }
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
  // Writes the parts (at most four) one after the other from `at`: false on any failure.
  bool write_all(std::uint64_t at, std::initializer_list<std::span<const std::uint8_t>> parts);

  int fd_ = -1;
  std::uint64_t pos_ = 0;      // end of the movi data so far, the buffer's counted
  std::uint64_t written_ = 0;  // end of what reached the file: the buffer's place
  std::vector<std::uint8_t> buffer_;
  std::uint64_t limit_ = kAvi10Limit;
  std::vector<Stream> streams_;
  using IndexBlock = std::array<IndexEntry, kIndexBlockEntries>;
  std::vector<std::unique_ptr<IndexBlock>> index_;
  std::size_t entries_ = 0;  // index entries in the blocks, in chunk order
};

}  // namespace platform::avi
