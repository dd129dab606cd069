// The voice-capture DMO role: Windows' echo-cancelling capture object has no counterpart on
// this system, so the capturer refuses to open and has nothing to read.
#include "audiocapturer/audio_capturer.h"
#include "audiodev/diag.h"

namespace {

class AudioCapturerImpl_dmo final : public AudioCapturerImpl {
 public:
  AudioCapturerImpl_dmo(int channels, int sample_rate, int bits) : AudioCapturerImpl(channels, sample_rate, bits) {
    audiodev::diag_printf("AudioCapturerImpl_dmo::AudioCapturerImpl_dmo\n");
  }

  int open(int read_bytes) override {
    if (int err = AudioCapturerImpl::open(read_bytes); err != 0) return err;
    return -1;
  }
  int close() override { return 0; }
  int start() override { return 0; }
  int stop() override { return 0; }
  int read(void*, int*) override { return -1; }
};

}  // namespace

std::unique_ptr<AudioCapturerImpl> make_dmo_capturer(int channels, int sample_rate, int bits) {
  return std::make_unique<AudioCapturerImpl_dmo>(channels, sample_rate, bits);
}
