/*
 * Writes decoded audio to a WAV file. open creates the decoder and the file and reserves 44 zero
 * bytes. Each audio frame is decoded and appended after the data already there. close overwrites
 * the reserved bytes with a header that carries the final data length. The first decoded frame
 * fixes the file's format, and later frames of another rate or channel count are refused. All
 * state lives in one heap block freed by release, so a writer without it answers -1 to frames and
 * 0 to close.
 */
#include "dremon_impl_wav.h"

#include <unistd.h>

#include <new>
#include <span>

#include "media/audio_frame.h"
#include "media/bytes.h"
#include "safe_file.h"

namespace dremon {

std::array<std::uint8_t, kWavHeaderSize> wav_header(const WavFormat& format, std::uint32_t data_length) {
  constexpr std::uint16_t kBits = 16;
  std::array<std::uint8_t, kWavHeaderSize> h{};
  media::bytes::Writer w(h.data(), h.size());
  // Bytes per sample frame: 2 channels of 16 bits give 4, so at 8000 Hz the byte rate is 32000.
  const std::uint16_t block = static_cast<std::uint16_t>(format.channels * kBits / 8);
  w.bytes("RIFF", 4);
  w.le32(data_length + 36);  // RIFF size: everything after this field
  w.bytes("WAVE", 4);
  w.bytes("fmt ", 4);
  w.le32(16);  // format chunk size
  w.le16(1);   // PCM
  w.le16(format.channels);
  w.le32(format.rate);
  w.le32(format.rate * block);  // bytes per second
  w.le16(block);                // bytes per sample frame
  w.le16(kBits);
  w.bytes("data", 4);
  w.le32(data_length);
  return h;
}

}  // namespace dremon

namespace {
// The RIFF size field (data + 36) must stay within 32 bits.
constexpr std::uint64_t kMaxDataLength = 0xFFFFFFFFull - 36;
}  // namespace

DremonImpl_wav::~DremonImpl_wav() { release(); }

void DremonImpl_wav::release() {
  if (!state_) return;
  AudioFrameDecoder_Delete(state_->decoder);
  if (state_->fd >= 0) ::close(state_->fd);
  state_.reset();
}

int DremonImpl_wav::open(const char* path) {
  release();
  state_.reset(new (std::nothrow) State);
  if (!state_) return -1;
  state_->decoder = AudioFrameDecoder_Create();
  if (!state_->decoder) {
    release();
    return -1;
  }
  state_->fd = dremon::create_file(path);
  const std::array<std::uint8_t, dremon::kWavHeaderSize> room{};
  if (state_->fd < 0 || !dremon::write_at(state_->fd, 0, room.data(), room.size())) {
    release();
    return -2;
  }
  return 0;
}

int DremonImpl_wav::pumpAudioFrame(const std::uint8_t* frame, int length) {
  if (!state_ || !frame || length <= 0) return -1;
  const std::span<const std::uint8_t> bytes(frame, static_cast<std::size_t>(length));
  if (!media::audio_frame_is_whole(bytes)) return -1;
  short* pcm = nullptr;
  const int n = AudioFrameDecoder_Decode(state_->decoder, frame, length, 0, &pcm);
  if (n <= 0) return 1;

  media::AudioFrameReader reader;
  reader.open(bytes);
  dremon::WavFormat format;
  // The head stores the rate in hundreds, so 80 means 8000 Hz. A zero is refused below, before the
  // format is fixed.
  format.rate = std::uint32_t{reader.head().rate_div100} * 100;
  // Raw PCM keeps the head's channels; every decoder gives mono.
  format.channels = reader.codec() == static_cast<std::uint8_t>(media::AudioCodecType::PCM) && reader.head().channels
                        ? reader.head().channels
                        : 1;
  if (format.rate == 0) return -1;
  if (!state_->format_known) {
    state_->format = format;
    state_->format_known = true;
  } else if (format.rate != state_->format.rate || format.channels != state_->format.channels) {
    return -1;
  }
  // The sum is checked in 64 bits before the 32-bit length is updated, so it cannot wrap. A frame
  // that would pass the limit is refused whole.
  if (state_->data_length + static_cast<std::uint64_t>(n) > kMaxDataLength) return -1;
  // Each frame is written at the header size plus the bytes appended so far: after ten 320-byte
  // frames that is 44 + 3200 = 3244.
  const long long at = static_cast<long long>(dremon::kWavHeaderSize) + state_->data_length;
  if (!dremon::write_at(state_->fd, at, pcm, static_cast<std::size_t>(n))) {
    if (::ftruncate(state_->fd, at) != 0) {
      // The header written at close counts only what was appended whole.
    }
    return -1;
  }
  state_->data_length += static_cast<std::uint32_t>(n);
  return 0;
}

int DremonImpl_wav::close() {
  if (!state_) return 0;
  // With no decoded frame the file is a valid empty WAV of the default format.
  const auto header = dremon::wav_header(state_->format, state_->data_length);
  bool ok = dremon::write_at(state_->fd, 0, header.data(), header.size());
  ok = ::close(state_->fd) == 0 && ok;
  state_->fd = -1;
  release();
  return ok ? 0 : -1;
}
