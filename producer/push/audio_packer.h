#pragma once
// Packing of encoded audio frames into media audio frames, one packer per resource index.
// G.711 and ADPCM: one frame per packet; AMR: three per packet in the fixed form (sub-frame
// i at 28 + i x sub-frame size: codec byte, three zero bytes, the frame); AAC: one frame per
// packet in the variable form (item length, 0, codec byte, three zero bytes, the frame).
#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace zrp::push {

inline constexpr int kAudioBufferSize = 2048;

struct EncodedAudio {
  std::span<const uint8_t> frame;
  int codec = 0;
  uint32_t timestamp = 0;
  int volume = 0;  // low 8 bits used
  int sampleRate = 8000;
  uint32_t seconds = 0;  // wall-clock seconds for a packet started by this frame
};

// Per codec: sub-frames per packet (0: the variable form, one frame per packet), decoded
// bytes per sub-frame, and the sub-frame size field (0: the frame length + 4).
struct PackingRow {
  int codec;
  int perPacket;
  uint16_t pcmBytes;
  uint16_t sizeField;
};
// Null for a codec the producer does not pack.
const PackingRow* packingRow(int codec);

class AudioPacker {
 public:
  // Hands a finished packet to the audio send step and returns its result.
  using Send = std::function<int(std::span<const uint8_t>)>;

  // Adds one frame. A packet that the frame completes goes to send, whose result is
  // returned; 0 while the packet waits for more frames. A frame of another codec, or (fixed
  // form) of another length than the packet's first, first sends the partial packet with
  // the count it holds. -2 unknown codec, -3 the frame does not fit (the packet is dropped).
  int add(const EncodedAudio& in, const Send& send);

  int frameCount() const { return count_; }
  int maxCount() const { return max_; }

 private:
  void start(const EncodedAudio& in, const PackingRow& row);
  int flushPartial(const Send& send);

  std::array<uint8_t, kAudioBufferSize> buf_{};
  int len_ = 0;
  int count_ = 0;  // iFrameCnt
  int max_ = 0;    // iMaxFrameCnt (1 for the variable form)
  int codec_ = -1;
  int subSize_ = 0;  // fixed form: the sub-frame size of this packet
  bool variable_ = false;
};

}  // namespace zrp::push
