#include "mp4/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <system_error>

namespace dremon {

std::unique_ptr<AudioEncoderThread> AudioEncoderThread::start(AVCodecContext* enc, int depth) {
  std::unique_ptr<AudioEncoderThread> t(new AudioEncoderThread(enc, depth > 0 ? depth : 1));
  const int block = enc->frame_size > 0 ? enc->frame_size : 1024;
  for (Slot& s : t->slots_) {
    s.frame = av_frame_alloc();
    if (!s.frame) return nullptr;
    s.frame->format = enc->sample_fmt;
    s.frame->nb_samples = block;
    s.frame->sample_rate = enc->sample_rate;
    if (av_channel_layout_copy(&s.frame->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(s.frame, 0) < 0)
      return nullptr;
  }
  try {
    t->thread_ = std::thread(&AudioEncoderThread::run, t.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

AudioEncoderThread::AudioEncoderThread(AVCodecContext* enc, int depth)
    : enc_(enc), depth_(static_cast<std::uint64_t>(depth)), slots_(static_cast<std::size_t>(depth) + 1) {}

AudioEncoderThread::~AudioEncoderThread() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  for (Slot& s : slots_) {
    av_frame_free(&s.frame);
    for (AVPacket*& p : s.packets) av_packet_free(&p);
  }
}

float* AudioEncoderThread::plane(int channel) {
  Slot& s = slots_[submitted_ % slots_.size()];  // submitted_ changes on this thread only
  if (!s.frame || av_frame_make_writable(s.frame) < 0) return nullptr;
  return reinterpret_cast<float*>(s.frame->data[channel]);
}

void AudioEncoderThread::hand_over() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++submitted_;
  }
  work_.notify_one();
}

int AudioEncoderThread::submit(std::int64_t position, const PacketWriter& write) {
  slots_[submitted_ % slots_.size()].frame->pts = position;
  hand_over();
  int result = 0;
  while (submitted_ - collected_ > depth_) {
    const int rc = collect(write);
    if (result == 0) result = rc;
  }
  return result;
}

int AudioEncoderThread::finish(const PacketWriter& write) {
  if (finished_) return 0;
  finished_ = true;
  slots_[submitted_ % slots_.size()].end = true;
  hand_over();
  int result = 0;
  while (collected_ < submitted_) {
    const int rc = collect(write);
    if (result == 0) result = rc;
  }
  return result;
}

// Waits for the oldest block still to be written and writes its packets.
int AudioEncoderThread::collect(const PacketWriter& write) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return encoded_ > collected_; });
  }
  Slot& s = slots_[collected_ % slots_.size()];
  int result = s.result;
  for (int i = 0; i < s.count; ++i) {
    if (result == 0) result = write(s.packets[static_cast<std::size_t>(i)]);
    av_packet_unref(s.packets[static_cast<std::size_t>(i)]);
  }
  s.count = 0;
  s.result = 0;
  ++collected_;
  return result;
}

void AudioEncoderThread::run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_.wait(lock, [&] { return stop_ || encoded_ < submitted_; });
    if (stop_) return;
    Slot& s = slots_[encoded_ % slots_.size()];
    lock.unlock();
    encode(s);
    lock.lock();
    ++encoded_;
    lock.unlock();
    done_.notify_one();
  }
}

void AudioEncoderThread::encode(Slot& s) {
  if (avcodec_send_frame(enc_, s.end ? nullptr : s.frame) < 0) {
    s.result = -112;
  } else {
    for (;;) {
      if (static_cast<std::size_t>(s.count) == s.packets.size()) {
        AVPacket* p = av_packet_alloc();
        if (!p) {
          s.result = -112;
          break;
        }
        s.packets.push_back(p);
      }
      const int rc = avcodec_receive_packet(enc_, s.packets[static_cast<std::size_t>(s.count)]);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        s.result = -112;
        break;
      }
      ++s.count;
    }
  }
  if (s.result != 0) {
    std::fputs("Failed to encode!\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace dremon
