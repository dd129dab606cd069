// The WASAPI role: the default device at its own rate and channels (what a shared-mode mix
// format is), 10 ms at a time, with the rate converter turning it into mono packets at the
// instance's rate. A read waits at most 10 ms for the device.
#include <vector>

#include "audiocapturer/audio_capturer.h"
#include "audiodev/diag.h"
#include "rateconverter/rate_converter.h"

namespace {

using audiodev::diag_printf;

constexpr int kWaitMs = 10;

void print_format(unsigned channels, unsigned rate) {
  const unsigned block_align = channels * 16 / 8;
  diag_printf(
      "wFormatTag      : %d\r\n Channels       : %d\r\nnSamplesPerSec  : %d\r\nnAvgBytesPerSec : %d\r\n"
      "nBlockAlign     : %d\r\nwBitsPerSample  : %d\r\ncbSize          : %d\r\n",
      1, static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(block_align * rate),
      static_cast<int>(block_align), 16, 0);
}

class AudioCapturerImpl_wasapi final : public AudioCapturerImpl {
 public:
  AudioCapturerImpl_wasapi(audiodev::AudioBackend& backend, int channels, int sample_rate, int bits)
      : AudioCapturerImpl(channels, sample_rate, bits), backend_(backend) {
    diag_printf("AudioCapturerImpl_wasapi::AudioCapturerImpl_wasapi\n");
  }
  ~AudioCapturerImpl_wasapi() override { close(); }

  int open(int read_bytes) override {
    if (int err = AudioCapturerImpl::open(read_bytes); err != 0) return err;
    // Rate and channels 0: the device's own, 48000 Hz when offered, at most two channels
    // where it has fewer.
    if (int err = backend_.open_capture(audiodev::kDefaultDevice, 0, 0, &stream_); err != 0) {
      diag_printf("AudioCapturerImpl_wasapi::open pEnumerator->GetDefaultAudioEndpoint failed! hr=0x%x\n",
                  static_cast<unsigned>(err));
      close();
      return err;
    }
    const unsigned rate = stream_->rate(), channels = stream_->channels();
    diag_printf("AudioCapturerImpl_wasapi::open GetMixFormat ok. \r\n");
    print_format(channels, rate);
    diag_printf("AudioCapturerImpl_wasapi::open Initialize.. \r\n");
    print_format(channels, rate);
    diag_printf("AudioCapturerImpl_wasapi::open Initialize ok.. \r\n");

    diag_printf("use vy resample algorithm!!!!!\r\n");
    // Blocks of the read size, so that packets of every duration come out whole.
    const int per_ms = rate_ / 1000 * 2 * channels_;
    const int block_ms = per_ms > 0 ? read_bytes / per_ms : 0;
    if (int err = RateConverter_Create(&converter_, static_cast<int>(channels), 2, static_cast<int>(rate), channels_, 2,
                                       rate_, block_ms);
        err != 0) {
      close();
      return err;
    }
    device_packet_.assign(static_cast<std::size_t>((rate + 99) / 100) * channels, 0);
    return 0;
  }

  int close() override {
    stream_.reset();
    RateConverter_Destroy(converter_);
    converter_ = nullptr;
    return 0;
  }

  int start() override {
    if (!stream_) return -1;
    if (int err = stream_->start(); err < 0) {
      diag_printf("AudioCapturerImpl_wasapi::start pAudioClient->Start failed! hr=0x%x\n", static_cast<unsigned>(err));
      return err;
    }
    return 0;
  }

  int stop() override {
    if (!stream_) return 0;
    if (int err = stream_->stop(); err < 0)
      diag_printf("AudioCapturerImpl_wasapi::stop pAudioClient->Stop failed! hr=0x%x\n", static_cast<unsigned>(err));
    return 0;
  }

  // One device packet (10 ms) per read into the converter, then one block out of it.
  int read(void* buf, int* bytes) override {
    if (!stream_) return -1;
    if (*bytes < read_bytes_) return -2;
    const int waited = stream_->wait(kWaitMs);
    if (waited < 0) return -1;
    if (waited > 0) return 1;
    const int got = stream_->read(device_packet_);
    if (got < 0) return -1;
    if (got > 0) return 1;
    RateConverter_Push(converter_, device_packet_.data(), static_cast<int>(device_packet_.size() * 2));
    return RateConverter_Pull(converter_, buf, bytes);
  }

  // Until the next device packet is there: each read converts one.
  int wait(int timeout_ms, int wake_fd) override {
    if (!stream_) return -1;
    return stream_->wait_for_read(device_packet_.size() / stream_->channels(), wake_fd, timeout_ms);
  }

  std::uint64_t gaps() const override { return stream_ ? stream_->gaps() : 0; }

 private:
  audiodev::AudioBackend& backend_;
  std::unique_ptr<audiodev::CaptureStream> stream_;
  RateConverter* converter_ = nullptr;
  std::vector<std::int16_t> device_packet_;
};

}  // namespace

std::unique_ptr<AudioCapturerImpl> make_wasapi_capturer(audiodev::AudioBackend& backend, int channels, int sample_rate,
                                                        int bits) {
  return std::make_unique<AudioCapturerImpl_wasapi>(backend, channels, sample_rate, bits);
}
