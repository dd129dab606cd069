#pragma once
// The sub-frames of one received talk packet, handed out one per call: the fixed form of
// the media audio frame (sub-frame i at 28 + i x sub-frame size, a codec byte, three bytes,
// then sub-frame size - 4 bytes of payload).
#include <array>
#include <cstdint>

namespace zrp::push {

inline constexpr int kReadBufferSize = 2048;

class SubFrameReader {
 public:
  enum Open : int {
    kOpened = 0,     // sub-frames to hand out
    kVariable = 1,   // variable form: nothing handed out
    kProducer = 2,   // producer id other than 1
    kBadHeads = -3,  // shorter than its heads, sub-frame size 4 or less, sub-frames past the end
  };

  // The buffer that a received packet is read into.
  uint8_t* buffer() { return buf_.data(); }
  // Reads the heads of the packet of `length` bytes now in the buffer.
  Open open(int length, uint16_t frameNo);
  bool empty() const { return left_ == 0; }
  void clear() { left_ = 0; }
  int payloadSize() const { return blockAlign_ - 4; }
  int producer() const { return producer_; }
  // For the instance report: sub-frames left to hand out and the sub-frame size.
  int framesLeft() const { return left_; }
  int blockAlign() const { return blockAlign_; }
  // Copies the next payload: its length, or -3 when `room` is smaller (the sub-frame stays).
  int next(uint8_t* out, int room, int* codec, uint16_t* frameNo);

 private:
  std::array<uint8_t, kReadBufferSize> buf_{};
  int length_ = 0;
  int pos_ = 0;
  int left_ = 0;        // u16AlgFrmNum
  int blockAlign_ = 0;  // u16BlockAlign
  int producer_ = 0;
  uint16_t frameNo_ = 0;
};

}  // namespace zrp::push
