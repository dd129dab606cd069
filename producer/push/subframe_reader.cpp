/*
 * Hands out the sub-frames of one received talk packet that sits in the reader's own buffer. open
 * checks the media and audio heads against the packet length, then sets the position, count and
 * sub-frame size. next copies one payload from the current position and moves on by one sub-frame.
 * It relies on an open that returned kOpened and a reader that is not empty.
 */
#include "subframe_reader.h"

#include <cstring>

#include "media/audio_frame.h"
#include "media/bytes.h"

namespace zrp::push {

SubFrameReader::Open SubFrameReader::open(int length, uint16_t frameNo) {
  left_ = 0;
  if (length < static_cast<int>(media::kAudioBodyOffset) || length > kReadBufferSize) return kBadHeads;
  media::bytes::Reader r(buf_.data(), static_cast<size_t>(length));
  media::MediaFrameHead mh;
  media::AudioFrameHead ah;
  if (!media::read_media_frame_head(r, mh) || !media::read_audio_frame_head(r, ah)) return kBadHeads;
  producer_ = ah.producer_id;
  if (ah.producer_id != 1) return kProducer;
  if (ah.sub_frame_count == 0) return kVariable;
  if (ah.sub_frame_size <= media::kAudioSubFrameHeadSize) return kBadHeads;
  // Worked in long so that count times size cannot overflow int. For example, 4 sub-frames of 164
  // bytes end at 28 + 656 = 684, which a 600-byte packet refuses.
  const long end =
      static_cast<long>(media::kAudioBodyOffset) + static_cast<long>(ah.sub_frame_count) * ah.sub_frame_size;
  if (end > length) return kBadHeads;
  length_ = length;
  pos_ = static_cast<int>(media::kAudioBodyOffset);
  left_ = ah.sub_frame_count;
  blockAlign_ = ah.sub_frame_size;
  frameNo_ = frameNo;
  return kOpened;
}

int SubFrameReader::next(uint8_t* out, int room, int* codec, uint16_t* frameNo) {
  const int size = payloadSize();
  if (room < size) return -3;
  if (codec) *codec = buf_[static_cast<size_t>(pos_)];
  std::memcpy(out, buf_.data() + pos_ + media::kAudioSubFrameHeadSize, static_cast<size_t>(size));
  pos_ += blockAlign_;
  --left_;
  if (frameNo) *frameNo = frameNo_;
  return size;
}

}  // namespace zrp::push
