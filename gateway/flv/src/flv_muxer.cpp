#include "flv/flv_muxer.h"

#include <algorithm>
#include <cstring>

namespace gw {

namespace {

// Emptied chunk buffers kept for reuse; a few cover one picture's output. One that grew
// beyond a play buffer (512 KiB) for an outsized key picture is let go rather than held
// for the life of the play.
constexpr std::size_t kMaxSpare = 8;
constexpr std::size_t kMaxSpareCapacity = 512 << 10;
// Frame rate and duration when the head gives no rate (it would divide by zero).
constexpr std::uint8_t kDefaultFrameRate = 15;
constexpr std::uint32_t kDefaultDurationMs = 66;

bool same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::unique_ptr<FlvMuxer> FlvMuxer::create() { return std::make_unique<FlvMuxer>(); }

int FlvMuxer::destroy(std::unique_ptr<FlvMuxer>& muxer) {
  if (!muxer) return -2;
  muxer.reset();
  return 0;
}

std::vector<std::uint8_t> FlvMuxer::take_spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<std::uint8_t> v = std::move(spare_.back());
  spare_.pop_back();
  v.clear();
  return v;
}

FlvMuxer::Chunk& FlvMuxer::new_chunk(bool key_frame) {
  // Only the first chunk of a picture can be a place to begin: the reader stops in front
  // of every marked chunk, so marking later ones would split a picture from its header.
  Chunk& c = frame_chunks_.emplace_back();
  c.bytes = take_spare();
  c.key_frame = key_frame && frame_chunks_.size() == 1;
  return c;
}

void FlvMuxer::start_stream(const media::VideoFrameHead& head, std::uint32_t timestamp) {
  info_.width = head.width;
  info_.height = head.height;
  info_.frame_rate = head.frame_rate != 0 ? head.frame_rate : kDefaultFrameRate;
  duration_ms_ = head.frame_rate != 0 ? 1000u / head.frame_rate : kDefaultDurationMs;

  // The stream's start is a place to begin whatever the picture: everything comes after it.
  Chunk& file = new_chunk(true);
  file.stream_start = true;
  flv::write_file_header(file.bytes);

  Chunk& meta = new_chunk(false);
  const std::size_t at = flv::begin_tag(meta.bytes, flv::kTagScript, timestamp);
  flv::write_metadata(meta.bytes, info_);
  flv::end_tag(meta.bytes, at);
  ++tags_written_;

  std::lock_guard<std::mutex> lock(mutex_);
  header_.clear();
  header_.insert(header_.end(), frame_chunks_[0].bytes.begin(), frame_chunks_[0].bytes.end());
  header_.insert(header_.end(), frame_chunks_[1].bytes.begin(), frame_chunks_[1].bytes.end());
  header_sequence_at_ = header_.size();
}

void FlvMuxer::add_sequence_header(std::uint32_t timestamp, bool key_frame) {
  Chunk& seq = new_chunk(key_frame);
  const std::size_t at = flv::begin_tag(seq.bytes, flv::kTagVideo, timestamp);
  flv::write_avc_sequence_header(seq.bytes, sps_, pps_);
  flv::end_tag(seq.bytes, at);  // at most 16 + 2 * 65535 bytes of data: always fits
  ++tags_written_;

  std::lock_guard<std::mutex> lock(mutex_);
  header_.resize(header_sequence_at_);
  header_.insert(header_.end(), seq.bytes.begin(), seq.bytes.end());
}

int FlvMuxer::write_frame(int type, const std::uint8_t* frame, std::size_t length) {
  if (type != kVideoFrame) return -1;
  media::VideoFrame vf;
  if (frame == nullptr || media::read_video_frame({frame, length}, vf) != 0) {
    ++frames_dropped_;
    return -1;
  }
  flv::split_annexb(vf.picture, units_);

  // The first SPS and the first PPS of the picture describe it; every other unit is
  // picture data and travels in the picture's tag.
  std::span<const std::uint8_t> sps, pps;
  bool has_sps = false, has_pps = false, key = false;
  std::size_t data_size = 5;  // frame type, packet type, composition time
  std::size_t data_units = 0;
  for (const flv::NalUnit& u : units_) {
    if (u.type == flv::kNalSps) {
      if (!has_sps && flv::valid_sps(u.bytes)) {
        sps = u.bytes;
        has_sps = true;
      }
    } else if (u.type == flv::kNalPps) {
      if (!has_pps && flv::valid_pps(u.bytes)) {
        pps = u.bytes;
        has_pps = true;
      }
    } else {
      key = key || u.type == flv::kNalIdr;
      data_size += 4 + u.bytes.size();
      ++data_units;
    }
  }

  const std::uint32_t ts = vf.media.timestamp;
  frame_chunks_.clear();
  if (!header_written_) {
    // Nothing goes out before the decoder can be configured.
    if (!has_sps || !has_pps) {
      ++frames_dropped_;
      return 0;
    }
    sps_.assign(sps.begin(), sps.end());
    pps_.assign(pps.begin(), pps.end());
    start_stream(vf.video, ts);
    add_sequence_header(ts, false);
    header_written_ = true;
  } else if ((has_sps && !same(sps, sps_)) || (has_pps && !same(pps, pps_))) {
    if (has_sps) sps_.assign(sps.begin(), sps.end());
    if (has_pps) pps_.assign(pps.begin(), pps.end());
    add_sequence_header(ts, key);
  }

  if (data_units > 0) {
    if (data_size > flv::kMaxTagData) {
      ++frames_dropped_;
    } else {
      Chunk& tag = new_chunk(key);
      tag.bytes.reserve(flv::kTagHeaderSize + data_size + flv::kTagTrailerSize);
      const std::size_t at = flv::begin_tag(tag.bytes, flv::kTagVideo, ts);
      flv::write_avc_nalu_head(tag.bytes, key, duration_ms_);
      for (const flv::NalUnit& u : units_) {
        if (u.type != flv::kNalSps && u.type != flv::kNalPps) flv::write_avc_nalu(tag.bytes, u.bytes);
      }
      flv::end_tag(tag.bytes, at);
      ++tags_written_;
    }
  }

  if (!frame_chunks_.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Chunk& c : frame_chunks_) queue_.push_back(std::move(c));
  }
  frame_chunks_.clear();
  return 0;
}

int FlvMuxer::read(std::uint8_t* buffer, std::size_t& length, FlvChunkInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return -1;
  if (queue_.front().bytes.size() > length) {
    length = queue_.front().bytes.size();
    return -2;
  }
  if (info != nullptr) *info = FlvChunkInfo{queue_.front().stream_start, queue_.front().key_frame};
  std::size_t copied = 0;
  while (!queue_.empty()) {
    Chunk& c = queue_.front();
    if (copied > 0 && c.key_frame) break;
    if (c.bytes.size() > length - copied) break;
    std::memcpy(buffer + copied, c.bytes.data(), c.bytes.size());
    copied += c.bytes.size();
    if (spare_.size() < kMaxSpare && c.bytes.capacity() <= kMaxSpareCapacity) spare_.push_back(std::move(c.bytes));
    queue_.pop_front();
  }
  length = copied;
  return 0;
}

std::vector<std::uint8_t> FlvMuxer::header_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return header_;
}

bool FlvMuxer::header_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !header_.empty();
}

std::size_t FlvMuxer::queued_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const Chunk& c : queue_) n += c.bytes.size();
  return n;
}

}  // namespace gw
