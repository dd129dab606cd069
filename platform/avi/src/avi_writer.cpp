/*
 * Implements AviWriter over a raw file descriptor with positioned writes (pwritev), so the
 * reserved head at offset 0 can be rewritten at close while chunks go on past it. pos_ is the
 * logical end of the movi data including buffered chunks, and written_ is the offset where the
 * buffer will land. write() either copies a chunk into buffer_ or sends buffer and chunk in one
 * gathered call, and records the index entry only once the chunk is accepted. close() writes the
 * buffer, the idx1 head and the index blocks at computed offsets, then the header built from the
 * stream totals, and resets all state.
 */
#include "avi/avi_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::avi {
namespace {

// The movi LIST head fills the last 12 bytes of the reserved 2048, so it sits at 2036 and the
// first chunk starts at 2048.
constexpr std::uint64_t kMoviListAt = kHeaderBytes - 12;  // "LIST" size "movi"
// Index offsets count from the 'movi' code at 2044, so the first chunk at 2048 is entered with
// offset 4.
constexpr std::uint64_t kMoviTypeAt = kMoviListAt + 8;    // index offsets count from here
constexpr std::uint32_t kRiff = fourcc("RIFF");
constexpr std::uint32_t kList = fourcc("LIST");

// Chunks are word-aligned: a 5-byte payload takes 6, a 6-byte one stays 6.
std::uint64_t padded(std::uint64_t n) { return n + (n & 1); }

}  // namespace

// The close result is lost here; callers that need it call close() themselves.
AviWriter::~AviWriter() { close(); }

int AviWriter::create(const std::string& path, bool no_follow) {
  close();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) return -1;
  struct stat st {};
  // Only a file that already has bytes is truncated; on failure errno is kept from fstat or
  // ftruncate, not from the close that follows.
  if (::fstat(fd_, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd_, 0) != 0)) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    errno = err;
    return -1;
  }
  streams_.clear();
  index_.clear();
  entries_ = 0;
  buffer_.clear();
  buffer_.reserve(kWriteBuffer);
  // The first header claims a RIFF size of 2040 (the reserved head less RIFF's own 8 bytes) and a
  // movi list of 4 bytes, its type code only.
  pos_ = written_ = kHeaderBytes;
  // A file cut short by a crash still starts with a readable head.
  if (!write_all(0, {build_header(static_cast<std::uint32_t>(kHeaderBytes - 8), 4)})) {
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  return 0;
}

int AviWriter::add_stream(const StreamHeader& header, std::span<const std::uint8_t> format, bool video) {
  if (fd_ < 0 || streams_.size() >= kMaxStreams || format.size() > kMaxFormatSize) return -1;
  Stream s;
  s.header = header;
  s.format.assign(format.begin(), format.end());
  s.video = video;
  // Numbers follow the count so far, so a second stream that is audio gets chunk id "01wb".
  const int number = static_cast<int>(streams_.size());
  s.chunk_id = chunk_id(number, video);
  streams_.push_back(std::move(s));
  return number;
}

std::uint32_t AviWriter::stream_length(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(streams_.size())) return 0;
  return streams_[static_cast<std::size_t>(stream)].header.length;
}

// Empty parts are skipped and at most four are kept. A short pwritev advances the vectors: parts
// of 10 and 20 bytes with 15 written consume the first and leave 15 of the second. EINTR retries;
// a zero or failed write returns false.
bool AviWriter::write_all(std::uint64_t at, std::initializer_list<std::span<const std::uint8_t>> parts) {
  iovec iov[4];
  int count = 0;
  for (const auto& p : parts)
    if (!p.empty() && count < 4) iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  int first = 0;
  while (first < count) {
    const ssize_t n = ::pwritev(fd_, iov + first, count - first, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return true;
}

bool AviWriter::fits(std::span<const std::size_t> sizes) const {
  // The finished file holds the chunks and an index with an entry for each.
  std::uint64_t finished = pos_ + 8 + kIndexEntrySize * (entries_ + sizes.size());
  for (const std::size_t n : sizes) {
    // A payload must fit the 32-bit size field of its chunk head.
    if (n > 0xFFFFFFFFu) return false;
    finished += 8 + padded(n);
  }
  return finished <= limit_;
}

int AviWriter::write(int stream, std::span<const std::uint8_t> data, std::uint32_t flags) {
  if (fd_ < 0 || stream < 0 || stream >= static_cast<int>(streams_.size())) return -1;
  Stream& s = streams_[static_cast<std::size_t>(stream)];
  const std::size_t size = data.size();
  if (!fits({&size, 1})) return -4;
  // The chunk head plus the padded payload: 8 + 6 = 14 for 5 bytes.
  const std::uint64_t chunk = 8 + padded(data.size());

  std::uint8_t head[8];
  media::bytes::put_le32(head, s.chunk_id);
  media::bytes::put_le32(head + 4, static_cast<std::uint32_t>(data.size()));
  static constexpr std::uint8_t kPad[1] = {0};
  const std::span<const std::uint8_t> pad =
      (data.size() & 1) ? std::span<const std::uint8_t>(kPad) : std::span<const std::uint8_t>();
  // A chunk that fits is only copied; no file I/O happens until the buffer would overflow.
  if (buffer_.size() + chunk <= kWriteBuffer) {
    buffer_.insert(buffer_.end(), head, head + 8);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    buffer_.insert(buffer_.end(), pad.begin(), pad.end());
  } else if (write_all(written_, {buffer_, head, data, pad})) {
    // pos_ already counts the buffered chunks, so the file now ends at pos_ plus this chunk.
    written_ = pos_ + chunk;
    buffer_.clear();
  } else {
    // A chunk is all or nothing: what reached the file of the buffer and the chunk is cut
    // off again; the buffer stays for the next try.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
      // Nothing more to do: the header written at close does not count the tail.
    }
    return -5;
  }
  // A new block is allocated when the entry count reaches a multiple of 4096, including the first
  // entry.
  if (entries_ % kIndexBlockEntries == 0) index_.push_back(std::make_unique<IndexBlock>());
  (*index_.back())[entries_ % kIndexBlockEntries] = {s.chunk_id, flags, static_cast<std::uint32_t>(pos_ - kMoviTypeAt),
                                                     static_cast<std::uint32_t>(data.size())};
  ++entries_;
  pos_ += chunk;
  s.bytes += data.size();
  s.max_chunk = std::max(s.max_chunk, static_cast<std::uint32_t>(data.size()));
  // Video counts one per chunk; audio counts blocks, so 1764 bytes with a block align of 4 add
  // 441.
  if (s.header.sample_size == 0)
    ++s.header.length;
  else
    s.header.length += static_cast<std::uint32_t>(data.size() / s.header.sample_size);
  return 0;
}

std::vector<std::uint8_t> AviWriter::build_header(std::uint32_t riff_size, std::uint32_t movi_size) const {
  std::vector<std::uint8_t> out(kHeaderBytes);
  media::bytes::Writer w(out.data(), out.size());

  MainHeader main;
  main.streams = static_cast<std::uint32_t>(streams_.size());
  // 4 for "hdrl" plus the avih chunk head and payload: 68 bytes before any stream list.
  std::uint32_t hdrl = 4 + 8 + kMainHeaderSize;  // "hdrl", avih chunk
  for (const Stream& s : streams_) {
    // Each stream adds its LIST head and "strl" code (12), the strh chunk (8 + 56) and the strf
    // chunk with padded format; the main suggested buffer allows for a chunk head too.
    hdrl += 12 + 8 + kStreamHeaderSize + 8 + static_cast<std::uint32_t>(padded(s.format.size()));
    main.suggested_buffer_size = std::max(main.suggested_buffer_size, s.max_chunk + 8);
  }
  // Only the first video stream sets the timing and size fields; with none, or a rate of 0, they
  // stay 0.
  const Stream* video = nullptr;
  for (const Stream& s : streams_)
    if (s.video && !video) video = &s;
  if (video && video->header.rate != 0) {
    // For example, scale 1 and rate 25 give 40000 microseconds per frame.
    main.micro_sec_per_frame = static_cast<std::uint32_t>(1000000ull * video->header.scale / video->header.rate);
    main.total_frames = video->header.length;
    main.width = static_cast<std::uint32_t>(video->header.frame_right - video->header.frame_left);
    main.height = static_cast<std::uint32_t>(video->header.frame_bottom - video->header.frame_top);
    // max_bytes_per_sec is total bytes times rate over length times scale: 5,000,000 bytes over
    // 250 frames at 25/1 gives 500,000, capped to 32 bits.
    const std::uint64_t seconds_x_rate = static_cast<std::uint64_t>(video->header.length) * video->header.scale;
    std::uint64_t bytes = 0;
    for (const Stream& s : streams_) bytes += s.bytes;
    if (seconds_x_rate)
      main.max_bytes_per_sec =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(0xFFFFFFFFu, bytes * video->header.rate / seconds_x_rate));
  }

  w.le32(kRiff);
  w.le32(riff_size);
  w.le32(fourcc("AVI "));
  w.le32(kList);
  w.le32(hdrl);
  w.le32(fourcc("hdrl"));
  w.le32(fourcc("avih"));
  w.le32(kMainHeaderSize);
  write_main_header(w, main);
  for (const Stream& s : streams_) {
    StreamHeader h = s.header;
    // The suggested buffer in each stream header is at least its largest chunk.
    h.suggested_buffer_size = std::max(h.suggested_buffer_size, s.max_chunk);
    w.le32(kList);
    w.le32(static_cast<std::uint32_t>(4 + 8 + kStreamHeaderSize + 8 + padded(s.format.size())));
    w.le32(fourcc("strl"));
    w.le32(fourcc("strh"));
    w.le32(kStreamHeaderSize);
    write_stream_header(w, h);
    w.le32(fourcc("strf"));
    w.le32(static_cast<std::uint32_t>(s.format.size()));
    w.bytes(s.format.data(), s.format.size());
    w.zeros(padded(s.format.size()) - s.format.size());
  }
  // The rest of the reserved room up to the movi list is one JUNK chunk.
  const std::size_t junk = static_cast<std::size_t>(kMoviListAt) - w.size() - 8;
  w.le32(fourcc("JUNK"));
  w.le32(static_cast<std::uint32_t>(junk));
  w.zeros(junk);
  w.le32(kList);
  w.le32(movi_size);
  w.le32(fourcc("movi"));
  return out;
}

int AviWriter::close() {
  if (fd_ < 0) return 0;
  bool ok = true;
  // The buffered chunks, then the index a block at a time, the header only once both are in
  // the file.
  std::uint8_t head[8];
  media::bytes::put_le32(head, fourcc("idx1"));
  // The idx1 payload is 16 bytes per entry.
  media::bytes::put_le32(head + 4, static_cast<std::uint32_t>(kIndexEntrySize * entries_));
  // The buffer and the idx1 head go out in one call; the entries then follow at pos_ + 8.
  ok = write_all(written_, {buffer_, head});
  std::uint64_t at = pos_ + sizeof head;
  std::vector<std::uint8_t> block(kIndexEntrySize * kIndexBlockEntries);
  for (std::size_t first = 0; ok && first < entries_; first += kIndexBlockEntries) {
    const std::size_t n = std::min(kIndexBlockEntries, entries_ - first);
    media::bytes::Writer w(block.data(), kIndexEntrySize * n);
    const IndexBlock& entries = *index_[first / kIndexBlockEntries];
    for (std::size_t i = 0; i < n; ++i) write_index_entry(w, entries[i]);
    ok = write_all(at, {std::span<const std::uint8_t>(block.data(), w.size())});
    at += w.size();
  }
  // Counts from the 'movi' code to the end of the chunks: an empty file gives 2048 - 2036 - 8 = 4.
  const std::uint32_t movi_size = static_cast<std::uint32_t>(pos_ - kMoviListAt - 8);
  // The header is rewritten only if every earlier write succeeded; the RIFF size is the file end
  // less the RIFF head's 8 bytes.
  ok = ok && write_all(0, {build_header(static_cast<std::uint32_t>(at - 8), movi_size)});
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  streams_.clear();
  // Swapping with an empty vector frees the blocks and the capacity, which clear() would keep.
  decltype(index_)().swap(index_);  // a closed writer holds no index
  entries_ = 0;
  std::vector<std::uint8_t>().swap(buffer_);  // nor buffer
  pos_ = written_ = 0;
  return ok ? 0 : -5;
}

}  // namespace platform::avi
