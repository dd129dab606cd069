/*
 * Each source's 16-bit frames are resampled to mono float at kRate and appended to its own buffer,
 * whose sample at head sits at track position start. take cuts the block at next_ from whichever
 * sources reach into it, leaving silence elsewhere, then moves next_ on and lets drop_before
 * discard what is behind it. Nothing is taken until add has anchored next_ at the first source's
 * first frame; drain empties the resamplers before the final flushing takes.
 */
#include "mp4/audio_mixer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

namespace dremon {

AudioMixer::AudioMixer(int block) : block_(block > 0 ? block : 1024) {}

AudioMixer::~AudioMixer() {
  for (Source& s : sources_) swr_free(&s.swr);
}

int AudioMixer::convert(Source& s, const std::int16_t* pcm, int frames) {
  // The bound covers the resampler's buffered delay as well; the buffer grows by it, then shrinks
  // back to what swr_convert actually produced.
  const int room = swr_get_out_samples(s.swr, frames);
  if (room < 0) return -114;
  const std::size_t at = s.samples.size();
  s.samples.resize(at + static_cast<std::size_t>(room));
  auto* out = reinterpret_cast<std::uint8_t*>(s.samples.data() + at);
  const auto* in = reinterpret_cast<const std::uint8_t*>(pcm);
  // Null pcm drains the resampler's delayed samples instead of converting input.
  const int got = swr_convert(s.swr, &out, room, pcm ? &in : nullptr, pcm ? frames : 0);
  s.samples.resize(at + static_cast<std::size_t>(std::max(got, 0)));
  return got < 0 ? -114 : 0;
}

void AudioMixer::drop_before(Source& s, std::int64_t position) {
  if (s.start < position) {
    // Clamped to what is held: start 100 with 50 samples and position 200 drops 50, leaving start
    // at 150 and the buffer empty.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(position - s.start, s.end() - s.start));
    s.head += n;
    s.start += static_cast<std::int64_t>(n);
  }
  // The front is erased only when more than 4096 samples and over half the vector are consumed, so
  // the erase cost spreads over many blocks.
  if (s.head > 4096 && s.head * 2 > s.samples.size()) {
    s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.head));
    s.head = 0;
  }
}

int AudioMixer::add(int source, const std::int16_t* pcm, int frames, int rate, int channels, std::int64_t start) {
  if (source < 0 || source > 1 || frames <= 0 || rate <= 0 || channels <= 0) return -114;
  Source& s = sources_[source];
  if (!s.swr || s.rate != rate || s.channels != channels) {
    // The input changed: what the old converter holds goes out first.
    if (s.swr) convert(s, nullptr, 0);
    swr_free(&s.swr);
    AVChannelLayout in_layout, out_layout = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_default(&in_layout, channels);
    const int rc = swr_alloc_set_opts2(&s.swr, &out_layout, AV_SAMPLE_FMT_FLTP, kRate, &in_layout, AV_SAMPLE_FMT_S16,
                                       rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (rc < 0 || swr_init(s.swr) < 0) {
      swr_free(&s.swr);
      return -114;
    }
    s.rate = rate;
    s.channels = channels;
  }
  // The source's samples end before the next block, so blocks were already taken past it.
  if (s.started && s.end() < next_) {
    // The source fell more than kMaxLag behind and was heard as silence (talk that
    // paused): it starts again at its frame's own time.
    s.samples.clear();
    s.head = 0;
    s.start = start;
  }
  if (!s.started) {
    s.started = true;
    s.start = start;
    if (!anchored_) {
      anchored_ = true;
      next_ = std::max<std::int64_t>(0, start);
    }
  }
  const int rc = convert(s, pcm, frames);
  drop_before(s, next_);
  return rc;
}

void AudioMixer::drain() {
  for (Source& s : sources_)
    if (s.swr) {
      convert(s, nullptr, 0);
      drop_before(s, next_);
    }
}

bool AudioMixer::take(bool flush, float* left, float* right, std::int64_t* position) {
  if (!anchored_) return false;
  const std::int64_t p = next_, e = p + block_;
  bool all_ready = true;
  std::int64_t furthest = p;
  for (const Source& s : sources_) {
    if (!s.started) continue;
    all_ready = all_ready && s.end() >= e;
    furthest = std::max(furthest, s.end());
  }
  // Example with a block of 1024 at p 0: a lagging side holds the block back until the other
  // reaches 9024, that is e plus kMaxLag.
  const bool due = all_ready || furthest >= e + kMaxLag || (flush && furthest > p);
  if (!due) return false;

  float* planes[2] = {left, right};
  bool covered[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    std::fill(planes[i], planes[i] + block_, 0.0f);
    Source& s = sources_[i];
    if (!s.started) continue;
    // Only the overlap of block and held samples is copied, at its offset in the block; the rest
    // stays zero.
    const std::int64_t from = std::max(p, s.start), to = std::min(e, s.end());
    if (from >= to) continue;
    covered[i] = true;
    const float* src = s.samples.data() + s.head + (from - s.start);
    std::copy(src, src + (to - from), planes[i] + (from - p));
  }
  // One source alone is heard on both sides.
  if (covered[0] && !covered[1]) std::copy(left, left + block_, right);
  if (covered[1] && !covered[0]) std::copy(right, right + block_, left);

  next_ = e;
  for (Source& s : sources_)
    if (s.started) drop_before(s, next_);
  *position = p;
  return true;
}

}  // namespace dremon
