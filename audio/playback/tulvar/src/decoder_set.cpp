/*
 * Adapts the codec library's decoder handle to FrameDecoder. make_decoder_set creates the handle,
 * DecoderSet owns it until destruction, and decode forwards each frame with 0 as the extra
 * argument.
 */
#include "audiocodec/audio_frame_decoder.h"
#include "instance.h"

namespace tulvar {
namespace {

// The audio codec library's decoder set, at normal speed.
class DecoderSet final : public FrameDecoder {
 public:
  explicit DecoderSet(AudioFrameDecoder* set) : set_(set) {}
  ~DecoderSet() override { AudioFrameDecoder_Delete(set_); }
  int decode(const std::uint8_t* frame, int size, short** pcm) override {
    return AudioFrameDecoder_Decode(set_, frame, size, 0, pcm);
  }

 private:
  AudioFrameDecoder* set_;
};

}  // namespace

std::unique_ptr<FrameDecoder> make_decoder_set() {
  AudioFrameDecoder* set = AudioFrameDecoder_Create();
  // A failed create yields null, which the instance's open turns into -5.
  if (!set) return nullptr;
  return std::make_unique<DecoderSet>(set);
}

}  // namespace tulvar
