// The MP4 audio track's timeline: two sources (the device's audio, the talk audio), each
// resampled to 8000 Hz mono float and placed by a sample count anchored at its first
// frame, cut into blocks of the encoder's frame size for a stereo track. A block carries
// source 0 on the left and source 1 on the right while both have samples in it, and the
// one that has on both sides otherwise.
#pragma once

#include <cstdint>
#include <vector>

struct SwrContext;

namespace dremon {

class AudioMixer {
 public:
  static constexpr int kRate = 8000;
  // A block is held back at most this long for a source that lags (e.g. talk audio that
  // stopped), then the lagging side is taken as silence.
  static constexpr std::int64_t kMaxLag = kRate;

  explicit AudioMixer(int block);
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  // Adds one frame's 16-bit PCM (interleaved when channels > 1). `start` is the track
  // position (samples at 8000 Hz) of its first sample and counts for a source's first
  // frame, and again after the source was left behind; otherwise frames follow on.
  // Samples before the track's next block are dropped.
  // 0, or -114 when the conversion failed.
  int add(int source, const std::int16_t* pcm, int frames, int rate, int channels, std::int64_t start);
  // The next block when it is due: both planes (block samples each) and its position. With
  // flush, every block that holds any sample is due (the last one padded with silence).
  bool take(bool flush, float* left, float* right, std::int64_t* position);
  // Empties the resamplers into the timeline (before the last blocks are taken).
  void drain();
  int block() const { return block_; }

 private:
  struct Source {
    SwrContext* swr = nullptr;
    int rate = 0;
    int channels = 0;
    bool started = false;
    std::int64_t start = 0;  // track position of samples[head]
    std::vector<float> samples;
    std::size_t head = 0;
    std::int64_t end() const { return start + static_cast<std::int64_t>(samples.size() - head); }
  };
  int convert(Source& s, const std::int16_t* pcm, int frames);
  void drop_before(Source& s, std::int64_t position);

  int block_;
  bool anchored_ = false;
  std::int64_t next_ = 0;  // position of the next block
  Source sources_[2];
};

}  // namespace dremon
