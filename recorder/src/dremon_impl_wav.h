// The WAV writer: the decoded audio of a recording as 16-bit PCM behind a 44-byte RIFF
// header that is written again with the final sizes at close. No video, no talk audio,
// no splitting.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "audiocodec/audio_frame_decoder.h"
#include "dremon_impl.h"

namespace dremon {

inline constexpr std::size_t kWavHeaderSize = 44;

struct WavFormat {
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
};

std::array<std::uint8_t, kWavHeaderSize> wav_header(const WavFormat& format, std::uint32_t data_length);

}  // namespace dremon

class DremonImpl_wav : public DremonImpl {
 public:
  ~DremonImpl_wav() override;
  // 0; -1 no decoder; -2 the file cannot be created.
  int open(const char* path) override;
  // Writes the final header and closes: 0, or -1 when the header could not be written.
  int close() override;
  int setAudioOnly() override { return 0; }
  int setMaxFileLength(std::uint32_t) override { return -1; }
  int pumpVideoFrame(const std::uint8_t*, int) override { return -1; }
  // 0 appended; 1 nothing decoded; -1 malformed frame, a rate or channel count other than
  // the file's, the 4 GiB RIFF limit, a failed write, or no open file.
  int pumpAudioFrame(const std::uint8_t* frame, int length) override;
  int pumpCallAudioFrame(const std::uint8_t*, int) override { return -1; }
  int setPrivateData(const char*) override { return 0; }
  // The header and the PCM; no index.
  Held held() const override {
    return {state_ && state_->fd >= 0 ? dremon::kWavHeaderSize + state_->data_length : 0, 0};
  }

 private:
  struct State {
    AudioFrameDecoder* decoder = nullptr;
    int fd = -1;
    std::uint32_t data_length = 0;
    bool format_known = false;  // set by the first decoded frame
    dremon::WavFormat format;
  };
  void release();
  std::unique_ptr<State> state_;
};
