#include "instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

#include "audiocapturer/audio_capturer.h"
#include "audiocodec/audio_frame_decoder.h"
#include "audiocodec/audio_frame_encoder.h"
#include "audiodev/alsa_backend.h"
#include "audioprocess/audio_process.h"
#include "packet_clock.h"

int _TSorvel::open(const sorvel::Deps& deps, std::uint16_t plugin_codec_id, const char* codec_name,
                   std::uint32_t first_timestamp, _TSorvel** out) {
  auto* s = new (std::nothrow) _TSorvel;
  if (!s) return -2;

  s->encoder_ = AudioFrameEncoder_Create(plugin_codec_id, codec_name, first_timestamp, &s->packet_bytes_);
  if (!s->encoder_ || s->packet_bytes_ <= 0 || s->packet_bytes_ % 2 != 0) {
    s->close();
    return -5;
  }
  try {
    s->pcm_.resize(static_cast<std::size_t>(s->packet_bytes_) / 2 * sorvel::kPcmPackets);
    s->far_buffer_.resize(sorvel::kFarBytes / 2);
  } catch (const std::bad_alloc&) {
    s->close();
    return -2;
  }
  s->rate_ = std::string_view(codec_name) == "OPUS" ? 16000 : 8000;

  audiodev::AudioBackend& backend = deps.backend ? *deps.backend : audiodev::alsa_backend();
  if (open_capturer(backend, &s->capturer_, s->packet_bytes_, s->rate_) != 0) {
    s->capturer_ = nullptr;
    s->close();
    return -4;
  }
  if (AudioProcess_Create(s->rate_, &s->process_) != 0) {
    s->process_ = nullptr;
    s->close();
    return -9;
  }
  int own_aec = 0;
  AudioCapturer_HasAEC(s->capturer_, &own_aec);
  if (!own_aec) AudioProcess_SetEnableAEC(s->process_, 1);

  s->far_decoder_ = AudioFrameDecoder_Create();
  if (!s->far_decoder_) {
    s->close();
    return -10;
  }
  // The queue lock (-8) cannot fail here: a mutex needs no set-up. The thread's end is its
  // join; the event that wakes it to end is the kernel object that can fail (-6).
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->ready_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0 || s->ready_fd_ < 0) {
    s->close();
    return -6;
  }
  try {
    s->thread_ = std::thread([s] { s->capture_thread(); });
  } catch (const std::system_error&) {
    s->close();
    return -7;
  }
  *out = s;
  return 0;
}

namespace {

// Only a full counter refuses, and then the descriptor is readable already.
void raise_event(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

void _TSorvel::close() {
  stop_.store(true);
  if (wake_fd_ >= 0) raise_event(wake_fd_);
  // A reader asleep on the ready descriptor wakes now rather than at its own time-out; the
  // read it then makes finds nothing (the caller does not read during close).
  if (ready_fd_ >= 0) raise_event(ready_fd_);
  if (thread_.joinable()) thread_.join();
  delete this;
}

_TSorvel::~_TSorvel() {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
  }
  AudioCapturer_Close(capturer_);
  if (process_) AudioProcess_Destroy(process_);
  if (far_decoder_) AudioFrameDecoder_Delete(far_decoder_);
  if (encoder_) AudioFrameEncoder_Delete(encoder_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

int _TSorvel::set_enable_agc(int enable) { return AudioProcess_SetEnableAGC(process_, enable); }
int _TSorvel::set_enable_aec(int enable) { return AudioProcess_SetEnableAEC(process_, enable); }
int _TSorvel::set_enable_ns(int enable) { return AudioProcess_SetEnableNS(process_, enable); }
int _TSorvel::set_enable_vad(int enable) { return AudioProcess_SetEnableVAD(process_, enable); }
int _TSorvel::set_delay_of_aec(int ms) { return AudioProcess_SetDelayOfAEC(process_, ms); }

int _TSorvel::set_callback(ReadReverseStreamCallback cb, void* user) {
  std::lock_guard lock(callback_mutex_);
  callback_ = cb;
  callback_user_ = user;
  return 0;
}

int _TSorvel::write_far_frame(const char* frame, int size) {
  std::lock_guard lock(far_mutex_);
  short* pcm = nullptr;
  const int n = AudioFrameDecoder_Decode(far_decoder_, frame, size, 0, &pcm);
  if (n > 0 && pcm) AudioProcess_WriteFarPCM(process_, pcm, n / 2);
  return 0;
}

int _TSorvel::read_frame(void* buf, int size, int* silent) {
  if (silent) *silent = 0;
  std::unique_ptr<sorvel::FrameNode> node;
  {
    std::lock_guard lock(queue_mutex_);
    node = queue_.pop();
    if (node && queue_.count() == 0 && !stop_.load()) {
      // Emptied: the descriptor stops being readable until the next push.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(ready_fd_, &count, sizeof count);
    }
  }
  if (!node) return 0;
  if (node->length > size) return -3;  // lost
  if (node->length == 0) {
    if (silent) *silent = 1;
    return 0;
  }
  std::memcpy(buf, node->data.data(), static_cast<std::size_t>(node->length));
  return node->length;
}

int _TSorvel::queued() {
  std::lock_guard lock(queue_mutex_);
  return queue_.count();
}

void _TSorvel::capture_thread() {
  AudioCapturer_Start(capturer_);
  // Without microphone data a pass still comes once per packet's time, for the far end.
  const int packet_ms = std::max(1, packet_bytes_ / 2 * 1000 / rate_);
  const auto pause = [this](int ms) {
    pollfd pfd{wake_fd_, POLLIN, 0};
    ::poll(&pfd, 1, ms);
  };
  sorvel::PacketClock clock(rate_, packet_bytes_ / 2);
  while (!stop_.load()) {
    take_far_end();
    // Sleep until a packet is there (at once when one waits already), a packet's time has
    // passed or close wakes us. Waiting first spares the read that would find nothing after
    // each packet.
    const int waited = capturer_->wait(packet_ms, wake_fd_);
    if (stop_.load()) break;
    int bytes = packet_bytes_;
    const int read = AudioCapturer_Read(capturer_, pcm_.data(), &bytes);
    if (read != 0) {
      // A read error, or a capturer that cannot wait and had nothing: sleep a little.
      if (read < 0 || waited < 0) pause(sorvel::kRetryMs);
      continue;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    const std::uint64_t gaps = capturer_->gaps();
    // A remainder shorter than a packet is dropped.
    for (int at = 0; at + packet_bytes_ <= bytes; at += packet_bytes_)
      handle_packet(pcm_.data() + at / 2, packet_bytes_, clock.next(now.count(), gaps));
  }
  AudioCapturer_Stop(capturer_);
}

void _TSorvel::take_far_end() {
  ReadReverseStreamCallback cb;
  void* user;
  {
    std::lock_guard lock(callback_mutex_);
    cb = callback_;
    user = callback_user_;
  }
  if (!cb) return;
  int bytes = sorvel::kFarBytes, channels = 1, rate = rate_, bits = 16;
  if (cb(this, far_buffer_.data(), &bytes, &channels, &rate, &bits, user) != 0) return;
  bytes = std::clamp(bytes, 0, sorvel::kFarBytes);
  AudioProcess_WriteFarPCM(process_, far_buffer_.data(), bytes / 2);
}

void _TSorvel::handle_packet(short* pcm, int bytes, std::uint32_t stamp) {
  const int samples = bytes / 2;
  const bool silent = AudioProcess_Process(process_, pcm, samples) == 1;
  int peak = 0;
  for (int i = 0; i < samples; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
  volume_.store(peak * 100 / 32768, std::memory_order_relaxed);

  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.count() >= sorvel::kMaxQueued) return;  // nobody reads: the packet is dropped
  }
  auto node = std::unique_ptr<sorvel::FrameNode>(new (std::nothrow) sorvel::FrameNode);
  if (!node) return;
  if (!silent) {
    const int n = AudioFrameEncoder_EncodeAt(encoder_, pcm, bytes, node->data.data(), sorvel::kMaxFrameBytes, stamp);
    if (n < 1) return;
    node->length = n;
  }
  std::lock_guard lock(queue_mutex_);
  if (queue_.push(std::move(node)) == 1) raise_event(ready_fd_);
}
