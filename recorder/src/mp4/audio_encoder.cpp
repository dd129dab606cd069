#include "mp4/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "mp4/aac_pair.h"

namespace dremon {

namespace {

AVFrame* make_frame(const AVCodecContext* enc) {
  AVFrame* f = av_frame_alloc();
  if (!f) return nullptr;
  f->format = enc->sample_fmt;
  f->nb_samples = enc->frame_size > 0 ? enc->frame_size : 1024;
  f->sample_rate = enc->sample_rate;
  if (av_channel_layout_copy(&f->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) av_frame_free(&f);
  return f;
}

}  // namespace

std::unique_ptr<AudioEncoderThread> AudioEncoderThread::start(AVCodecContext* pair, AVCodecContext* single, int depth) {
  std::unique_ptr<AudioEncoderThread> t(new AudioEncoderThread(pair, single, depth > 0 ? depth : 1));
  for (Slot& s : t->slots_)
    if (!(s.frame = make_frame(pair))) return nullptr;
  if (single) {
    t->single_frame_ = make_frame(single);
    t->warm_frame_ = make_frame(pair);
    t->single_packet_ = av_packet_alloc();
    if (!t->single_frame_ || !t->warm_frame_ || !t->single_packet_) return nullptr;
    t->recent_.assign(kWarmBlocks, std::vector<float>(static_cast<std::size_t>(t->single_frame_->nb_samples)));
    t->recent_pts_.assign(kWarmBlocks, 0);
  }
  try {
    t->thread_ = std::thread(&AudioEncoderThread::run, t.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

AudioEncoderThread::AudioEncoderThread(AVCodecContext* pair, AVCodecContext* single, int depth)
    : pair_(pair),
      single_(single),
      depth_(static_cast<std::uint64_t>(depth)),
      batch_(std::max<std::uint64_t>(1, depth_ / 4)),
      slots_(static_cast<std::size_t>(depth) + 1),
      paired_(single == nullptr) {}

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
  av_frame_free(&single_frame_);
  av_frame_free(&warm_frame_);
  av_packet_free(&single_packet_);
}

float* AudioEncoderThread::plane(int channel) {
  Slot& s = slots_[submitted_ % slots_.size()];  // submitted_ changes on this thread only
  if (!s.frame || av_frame_make_writable(s.frame) < 0) return nullptr;
  return reinterpret_cast<float*>(s.frame->data[channel]);
}

void AudioEncoderThread::hand_over() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++submitted_;
    // A sleeping encoder is woken for a batch, not for every block: woken for each, it went
    // back to sleep after each (a wake-up and a sleep per block, two system calls or more).
    if (asleep_ && (submitted_ - encoded_ >= batch_ || finished_)) {
      asleep_ = false;
      wake = true;
    }
  }
  if (wake) work_.notify_one();
}

int AudioEncoderThread::submit(std::int64_t position, const PacketWriter& write) {
  Slot& slot = slots_[submitted_ % slots_.size()];
  slot.frame->pts = position;
  slot.same = std::memcmp(slot.frame->data[0], slot.frame->data[1],
                          static_cast<std::size_t>(slot.frame->nb_samples) * sizeof(float)) == 0;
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
  finished_ = true;  // the encoder wakes for the end at once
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
    if (encoded_ <= collected_) {
      if (asleep_) {
        asleep_ = false;  // the blocks short of a batch are wanted now
        work_.notify_one();
      }
      // While the encoder is the slower, waiting for one block at a time would cost a
      // wake-up per block: the caller waits for a batch (or all it handed over).
      awaited_ = std::min(submitted_, collected_ + batch_);
      done_.wait(lock, [&] { return encoded_ >= awaited_; });
      awaited_ = 0;
    }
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (encoded_ == submitted_ && !stop_) {
      asleep_ = true;
      work_.wait(lock, [&] { return stop_ || !asleep_; });
    }
    if (stop_) return;
    if (encoded_ == submitted_) continue;
    Slot& s = slots_[encoded_ % slots_.size()];
    lock.unlock();
    encode(s);
    lock.lock();
    ++encoded_;
    if (awaited_ != 0 && encoded_ >= awaited_) {
      lock.unlock();
      done_.notify_one();
      lock.lock();
    }
  }
}

void AudioEncoderThread::encode(Slot& s) {
  int rc = 0;
  if (!paired_ && (s.same || s.end)) {
    rc = encode_single(s);
  } else {
    if (!paired_) rc = start_pair(s);
    if (rc == 0) rc = send_pair(s, s.end ? nullptr : s.frame);
  }
  if (rc != 0) {
    s.result = -112;
    std::fputs("Failed to encode!\n", stdout);
    std::fflush(stdout);
  }
}

// A slot's next packet to fill (kept from block to block).
AVPacket* AudioEncoderThread::next_packet(Slot& s) {
  if (static_cast<std::size_t>(s.count) == s.packets.size()) {
    AVPacket* p = av_packet_alloc();
    if (!p) return nullptr;
    s.packets.push_back(p);
  }
  return s.packets[static_cast<std::size_t>(s.count)];
}

int AudioEncoderThread::encode_single(Slot& s) {
  if (!s.end) {
    if (av_frame_make_writable(single_frame_) < 0) return -1;
    const std::size_t n = static_cast<std::size_t>(single_frame_->nb_samples);
    const float* left = reinterpret_cast<const float*>(s.frame->data[0]);
    std::copy(left, left + n, reinterpret_cast<float*>(single_frame_->data[0]));
    single_frame_->pts = s.frame->pts;
    // Kept for the pair encoder, should it take over.
    const std::size_t at = single_blocks_ % kWarmBlocks;
    std::copy(left, left + n, recent_[at].begin());
    recent_pts_[at] = s.frame->pts;
    ++single_blocks_;
  }
  if (avcodec_send_frame(single_, s.end ? nullptr : single_frame_) < 0) return -1;
  for (;;) {
    const int rc = avcodec_receive_packet(single_, single_packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    AVPacket* out = next_packet(s);
    const bool ok =
        out &&
        single_to_pair({single_packet_->data, static_cast<std::size_t>(single_packet_->size)}, rewritten_) == 0 &&
        av_new_packet(out, static_cast<int>(rewritten_.size())) == 0;
    if (ok) std::memcpy(out->data, rewritten_.data(), rewritten_.size());
    if (!ok || av_packet_copy_props(out, single_packet_) < 0) {
      if (out) av_packet_unref(out);
      av_packet_unref(single_packet_);
      return -1;
    }
    single_wrote_ = true;
    single_last_ = single_packet_->pts;
    av_packet_unref(single_packet_);
    ++s.count;
  }
}

// The pair encoder takes over: it is given the last blocks again (both sides the same, as they
// were), so that its next frame spans the same samples as the single channel's next would
// have, and joins it cleanly; what it gives for times already written is dropped (send_pair).
int AudioEncoderThread::start_pair(Slot& s) {
  paired_ = true;
  const std::size_t n = static_cast<std::size_t>(warm_frame_->nb_samples);
  const std::uint64_t from = single_blocks_ > kWarmBlocks ? single_blocks_ - kWarmBlocks : 0;
  for (std::uint64_t b = from; b < single_blocks_; ++b) {
    const std::size_t at = b % kWarmBlocks;
    if (av_frame_make_writable(warm_frame_) < 0) return -1;
    for (int ch = 0; ch < 2; ++ch)
      std::copy(recent_[at].begin(), recent_[at].begin() + static_cast<std::ptrdiff_t>(n),
                reinterpret_cast<float*>(warm_frame_->data[ch]));
    warm_frame_->pts = recent_pts_[at];
    if (const int rc = send_pair(s, warm_frame_); rc != 0) return rc;
  }
  return 0;
}

int AudioEncoderThread::send_pair(Slot& s, AVFrame* frame) {
  if (avcodec_send_frame(pair_, frame) < 0) return -1;
  for (;;) {
    AVPacket* p = next_packet(s);
    if (!p) return -1;
    const int rc = avcodec_receive_packet(pair_, p);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    if (single_wrote_ && p->pts <= single_last_) {
      av_packet_unref(p);  // the single channel's frame of these samples is written
      continue;
    }
    ++s.count;
  }
}

}  // namespace dremon
