// The waveIn role: the default device at the instance's rate, mono, with ALSA's plug layer
// converting what the device gives (as the wave mapper does). A read takes one whole packet
// once it is there and never waits; a wait sleeps until one is there.
#include <cstring>
#include <vector>

#include "audiocapturer/audio_capturer.h"
#include "audiodev/diag.h"

namespace {

using audiodev::diag_printf;

class AudioCapturerImpl_wavin final : public AudioCapturerImpl {
 public:
  AudioCapturerImpl_wavin(audiodev::AudioBackend& backend, int channels, int sample_rate, int bits)
      : AudioCapturerImpl(channels, sample_rate, bits), backend_(backend) {
    diag_printf("AudioCapturerImpl_wavin::AudioCapturerImpl_wavin\n");
  }
  // Destruction releases the stream even when close was not called first.
  ~AudioCapturerImpl_wavin() override { close(); }

  int open(int read_bytes) override {
    if (int err = AudioCapturerImpl::open(read_bytes); err != 0) return err;
    diag_printf("AudioCapturerImpl_wavin::open waveInOpen.. 4\r\n");
    // Unlike the WASAPI role, which passes 0 for both, this gives the instance's rate and
    // channels, so packets arrive in the final format without conversion.
    int res = backend_.open_capture(audiodev::kDefaultDevice, static_cast<unsigned>(rate_),
                                    static_cast<unsigned>(channels_), &stream_);
    if (res != 0) {
      diag_printf("AudioCapturerImpl_wavin::open  failed 4! res=%d\r\n", res);
      // Every back-end error becomes -5, so the back end's own code shows only in the log line
      // above.
      return -5;
    }
    // One read's worth of 16-bit samples: 320 bytes gives 160 samples.
    packet_.assign(static_cast<std::size_t>(read_bytes) / 2, 0);
    diag_printf("AudioCapturerImpl_wavin::open  ok\r\n");
    return 0;
  }

  int close() override {
    stream_.reset();
    return 0;
  }

  int start() override {
    if (!stream_) return -5;
    // A negative start result also becomes -5.
    return stream_->start() < 0 ? -5 : 0;
  }

  int stop() override {
    if (stream_) stream_->stop();
    return 0;
  }

  int read(void* buf, int* bytes) override {
    if (!stream_) return -1;
    // The caller's buffer must hold a whole packet; on -2 nothing is read.
    if (*bytes < read_bytes_) return -2;
    const int r = stream_->read(packet_);
    // A nonzero stream result passes through unchanged, and the caller's buffer is left untouched.
    if (r != 0) return r;
    std::memcpy(buf, packet_.data(), static_cast<std::size_t>(read_bytes_));
    *bytes = read_bytes_;
    return 0;
  }

  int wait(int timeout_ms, int wake_fd) override {
    if (!stream_) return -1;
    // The wait is counted in frames: 160 samples mono is 160 frames.
    return stream_->wait_for_read(packet_.size() / static_cast<std::size_t>(channels_), wake_fd, timeout_ms);
  }

  std::uint64_t gaps() const override { return stream_ ? stream_->gaps() : 0; }

 private:
  audiodev::AudioBackend& backend_;
  std::unique_ptr<audiodev::CaptureStream> stream_;
  std::vector<std::int16_t> packet_;
};

}  // namespace

std::unique_ptr<AudioCapturerImpl> make_wavin_capturer(audiodev::AudioBackend& backend, int channels, int sample_rate,
                                                       int bits) {
  return std::make_unique<AudioCapturerImpl_wavin>(backend, channels, sample_rate, bits);
}
