// Audio packing: MediaFrameHead, AudioFrameHead and the sub-frames of one packet.
#include "audio_packer.h"

#include "media/audio_frame.h"
#include "media/bytes.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

// Looked up by codec number. perPacket 0 selects the variable form. A nonzero sizeField replaces
// the computed sub-frame size in the head, so AAC always writes 1536.
constexpr PackingRow kRows[] = {
    {1, 1, 960, 0},      // ADPCM
    {3, 1, 960, 0},      // G.711 A-law
    {4, 1, 960, 0},      // G.711 mu-law
    {5, 3, 320, 0},      // AMR
    {6, 0, 2048, 1536},  // AAC, variable form
};

constexpr int kHeads = static_cast<int>(media::kAudioBodyOffset);  // 28
constexpr int kSubHead = static_cast<int>(media::kAudioSubFrameHeadSize);
// Offset of the sub-frame count within buf_; flushPartial rewrites it to the number of frames
// actually held.
constexpr int kCountOffset = 18;

}  // namespace

const PackingRow* packingRow(int codec) {
  for (const PackingRow& r : kRows)
    if (r.codec == codec) return &r;
  return nullptr;
}

// Writes both heads at the front of buf_ and leaves len_ just past them for the sub-frames. The
// variable form uses max_ 1, so each frame is its own packet.
void AudioPacker::start(const EncodedAudio& in, const PackingRow& row) {
  variable_ = row.perPacket == 0;
  max_ = variable_ ? 1 : row.perPacket;
  codec_ = in.codec;
  subSize_ = static_cast<int>(in.frame.size()) + kSubHead;
  media::AudioFrameHead h;
  // For a fixed row, a 32-byte AMR frame gives subSize_ 36, and 36 is written.
  h.sub_frame_size = row.sizeField ? row.sizeField : static_cast<uint16_t>(subSize_);
  h.channels = 1;
  h.bits_per_sample = 16;
  // 8000 Hz is written as 80; any rate below 100 becomes 0.
  h.rate_div100 = static_cast<uint16_t>(in.sampleRate / 100);
  h.sub_frame_count = static_cast<uint16_t>(variable_ ? 0 : max_);
  h.producer_id = 1;
  h.pcm_bytes_per_sub_frame = row.pcmBytes;
  h.volume = static_cast<uint8_t>(in.volume & 0xFF);
  media::bytes::Writer w(buf_.data(), buf_.size());
  media::write_media_frame_head(w, {in.seconds, in.timestamp, 1});
  media::write_audio_frame_head(w, h);
  len_ = static_cast<int>(w.size());
}

int AudioPacker::flushPartial(const Send& send) {
  const int n = count_;
  count_ = 0;
  if (n == 0) return 0;
  // A partial fixed packet declares the n frames it holds, for example 2 for an AMR packet cut
  // short, instead of max_.
  media::bytes::put_le16(buf_.data() + kCountOffset, static_cast<uint16_t>(variable_ ? 0 : n));
  return send(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(len_)));
}

int AudioPacker::add(const EncodedAudio& in, const Send& send) {
  const PackingRow* row = packingRow(in.codec);
  if (!row) {
    xprintf("ZRP_WriteAudioFrame unknown alg: %d.\r\n", in.codec);
    return -2;
  }
  int flushed = 0;
  const int subSize = static_cast<int>(in.frame.size()) + kSubHead;
  // A change of codec, or a fixed-form frame of another size, sends what is held first. The new
  // frame then starts a fresh packet, and flushed carries the earlier send's result.
  if (count_ > 0 && (in.codec != codec_ || (!variable_ && subSize != subSize_))) flushed = flushPartial(send);
  if (count_ == 0) start(in, *row);
  media::bytes::Writer w(buf_.data() + len_, buf_.size() - static_cast<size_t>(len_));
  if (variable_) {
    w.le16(static_cast<uint16_t>(subSize));  // item length: codec head and frame
    w.le16(0);
  }
  w.u8(static_cast<uint8_t>(in.codec));
  w.zeros(3);
  w.bytes(in.frame);
  // Resetting count_ drops the frames already held along with this one.
  if (!w.ok()) {
    xprintf("ZRP_WriteAudioFrame frame does not fit: %d.\r\n", static_cast<int>(in.frame.size()));
    count_ = 0;
    return -3;
  }
  len_ += static_cast<int>(w.size());
  // For AMR (max_ 3), the first two adds return flushed and the third sends the three-frame
  // packet.
  if (++count_ < max_) return flushed;
  count_ = 0;
  return send(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(len_)));
}

}  // namespace zrp::push
