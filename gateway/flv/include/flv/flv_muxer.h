// FLV muxer of an H.264 play: each received video frame (40-byte media video head and an
// Annex-B picture) becomes the bytes of a video-only FLV stream, kept in an output queue
// that the play reads into its buffers after every frame.
//
// Output: the 13-byte file header, one onMetaData tag and one AVC sequence-header tag
// (all written when the first frame with an SPS and a PPS arrives), then one AVC NALU tag
// per picture holding all its NAL units but the SPS and PPS. A changed SPS or PPS in the
// stream is sent as a new sequence-header tag in front of its picture.
//
// Attaching a connection to a stream already under way: the muxer keeps the header bytes
// (header_bytes(): file header, metadata and the current sequence header) and marks each
// read that begins where a connection may start (FlvChunkInfo::key_frame). A connection
// attached late skips ready data until a read marked key_frame; when that read is also
// marked stream_start it goes out as it is (it carries the header itself), otherwise
// header_bytes() goes out first and then the read. A read never spans two starting
// points, so the mark always describes the read's first byte; a play therefore reads until
// -1 after each frame, so that nothing waits in the queue for the next frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "flv/annexb.h"
#include "flv/flv_tags.h"
#include "media/video_frame.h"

namespace gw {

struct FlvChunkInfo {
  bool stream_start = false;  // the read begins with the file header
  bool key_frame = false;     // a connection may begin with this read (key picture or stream start)
};

class FlvMuxer {
 public:
  static constexpr int kVideoFrame = 1;  // frame type of the media channel

  // An empty muxer that waits for the first SPS and PPS. Never fails.
  static std::unique_ptr<FlvMuxer> create();
  // Frees the muxer and its queued bytes; -2 when given none, otherwise 0.
  static int destroy(std::unique_ptr<FlvMuxer>& muxer);

  FlvMuxer() = default;
  FlvMuxer(const FlvMuxer&) = delete;
  FlvMuxer& operator=(const FlvMuxer&) = delete;

  // Takes one frame of the media channel. -1 when the type is not video or the frame is
  // shorter than its head (nothing queued); otherwise 0, also when the frame is dropped
  // (no SPS and PPS seen yet, nothing usable in it, or a picture too large for a tag).
  int write_frame(int type, const std::uint8_t* frame, std::size_t length);

  // Copies queued chunks (the file header, or one tag with its previous-tag-size) in
  // order into buffer[0, length). -1 when nothing is queued; -2 when the oldest chunk is
  // larger than length, which then holds the size needed; otherwise 0 with length set to
  // the bytes copied: whole chunks while they fit, stopping before the next starting
  // point. Copied chunks leave the queue. info, when given, describes the first chunk.
  int read(std::uint8_t* buffer, std::size_t& length, FlvChunkInfo* info = nullptr);

  // The bytes a late connection needs before its first key picture: file header,
  // metadata tag and the current sequence-header tag. Empty until they are written.
  std::vector<std::uint8_t> header_bytes() const;

  bool header_written() const;
  std::uint64_t frames_dropped() const { return frames_dropped_; }
  std::uint64_t tags_written() const { return tags_written_; }
  std::size_t queued_bytes() const;

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool stream_start = false;
    bool key_frame = false;
  };

  std::vector<std::uint8_t> take_spare();
  Chunk& new_chunk(bool key_frame);
  void start_stream(const media::VideoFrameHead& head, std::uint32_t timestamp);
  void add_sequence_header(std::uint32_t timestamp, bool key_frame);

  // Play-thread state: touched only by write_frame.
  bool header_written_ = false;
  flv::StreamInfo info_;
  std::uint32_t duration_ms_ = 66;
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
  std::vector<flv::NalUnit> units_;  // the current frame's units, reused
  std::vector<Chunk> frame_chunks_;  // the current frame's output before it is queued
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t tags_written_ = 0;

  // Lock discipline: mutex_ is a leaf guarding queue_, spare_ and header_; it is held
  // only while chunks move in or out or header_ is copied, never while a tag is built.
  mutable std::mutex mutex_;
  std::deque<Chunk> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied chunk buffers, reused
  std::vector<std::uint8_t> header_;              // file header + metadata + sequence header
  std::size_t header_sequence_at_ = 0;            // where the sequence-header tag starts in header_
};

}  // namespace gw
