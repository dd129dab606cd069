/*
 * Walks an audio frame's sub-frames in either form: fixed, where the head gives one sub-frame size
 * and a count, or variable, where each sub-frame sits in an item led by its own 16-bit length.
 * item_at is the bounds check of the variable form, shared by counting, the wholeness test and
 * next. open must run first; it sets the form, codec and count that next steps through.
 */
#include <cstdint>

#include "media/audio_frame.h"

namespace media {
namespace {

constexpr std::uint8_t kOpus = static_cast<std::uint8_t>(AudioCodecType::OPUS);
// An Opus frame has 24 bytes after MediaFrameHead before its packet.
constexpr std::size_t kOpusHeadBytes = kAudioFrameHeadSize + kAudioItemHeadSize + kAudioSubFrameHeadSize;

// The item at `at`, when its head and all of its L bytes lie inside the frame.
bool item_at(std::span<const std::uint8_t> frame, std::size_t at, std::size_t& length) {
  // The second test runs only once at is known to be inside, so the subtraction cannot wrap; an L
  // below the sub-frame head is refused, so a payload length never goes negative.
  if (at > frame.size() || frame.size() - at < kAudioItemHeadSize) return false;
  const std::size_t l = bytes::get_le16(frame.data() + at);
  if (l < kAudioSubFrameHeadSize || frame.size() - at - kAudioItemHeadSize < l) return false;
  length = l;
  return true;
}

}  // namespace

std::size_t count_audio_items(std::span<const std::uint8_t> frame) {
  std::size_t n = 0, length = 0;
  // Stops at the first item that does not fit, so the bytes after it are neither counted nor
  // rejected.
  for (std::size_t at = kAudioBodyOffset; at < frame.size() && item_at(frame, at, length);
       at += kAudioItemHeadSize + length)
    ++n;
  return n;
}

bool audio_frame_is_whole(std::span<const std::uint8_t> frame) {
  AudioFrameReader reader;
  if (reader.open(frame) != 0) return false;
  if (!reader.variable_form())
    return frame.size() - kAudioBodyOffset >=
           std::uint64_t{reader.head().sub_frame_size} * reader.head().sub_frame_count;
  // Items must follow one another up to the frame's very end.
  std::size_t at = kAudioBodyOffset, length = 0;
  while (at < frame.size()) {
    if (!item_at(frame, at, length)) return false;
    at += kAudioItemHeadSize + length;
  }
  return true;
}

int AudioFrameReader::open(std::span<const std::uint8_t> frame) {
  *this = AudioFrameReader();
  bytes::Reader r(frame);
  if (!read_media_frame_head(r, media_) || !read_audio_frame_head(r, head_)) return -1;
  // The codec of the whole frame is the first sub-frame's codec byte.
  const std::size_t codec_at = variable_form() ? kAudioBodyOffset + kAudioItemHeadSize : kAudioBodyOffset;
  if (frame.size() <= codec_at) return -1;
  codec_ = frame[codec_at];
  frame_ = frame;

  if (codec_ == kOpus) {
    const std::size_t from12 = frame.size() - kMediaFrameHeadSize;
    // The first item's L must equal every byte after its own head (20 is the 16-byte audio head
    // plus the 4-byte item head), so the frame holds exactly one item with a non-empty packet.
    if (from12 <= kOpusHeadBytes || !variable_form() || bytes::get_le16(frame.data() + kAudioBodyOffset) != from12 - 20)
      return -1;
    count_ = 1;
    return 0;
  }

  if (variable_form()) {
    count_ = count_audio_items(frame);
  } else {
    if (head_.sub_frame_size < kAudioSubFrameHeadSize) return -1;
    count_ = head_.sub_frame_count;
  }
  // Computed in 64 bits, so a large count cannot wrap below the limit.
  if (std::uint64_t{head_.pcm_bytes_per_sub_frame} * count_ * 2 > kMaxDecodedBytes) return -1;
  return 0;
}

bool AudioFrameReader::silence_marker() const {
  if (variable_form() || frame_.empty()) return false;
  const std::size_t area = std::size_t{head_.sub_frame_size} * head_.sub_frame_count;
  if (area == 0 || frame_.size() - kAudioBodyOffset < area) return false;
  for (std::size_t i = 0; i < area; ++i)
    if (frame_[kAudioBodyOffset + i] != 0xFF) return false;
  return true;
}

bool AudioFrameReader::next(AudioSubFrame& out) {
  if (frame_.empty() || index_ >= count_) return false;
  std::size_t sub_at = 0, size = 0;
  if (variable_form()) {
    std::size_t length = 0;
    if (!item_at(frame_, cursor_, length)) return false;
    sub_at = cursor_ + kAudioItemHeadSize;
    size = length;
    cursor_ = sub_at + length;
  } else {
    size = head_.sub_frame_size;
    sub_at = cursor_;
    if (sub_at > frame_.size() || frame_.size() - sub_at < size) return false;
    cursor_ = sub_at + size;
  }
  out.codec = frame_[sub_at];
  out.payload = frame_.subspan(sub_at + kAudioSubFrameHeadSize, size - kAudioSubFrameHeadSize);
  ++index_;
  return true;
}

}  // namespace media
