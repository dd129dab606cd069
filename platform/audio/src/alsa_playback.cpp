// ALSA output stream. One thread uses a stream at a time (the player's); only the volume
// is set from elsewhere, through its atomic.
#include <cerrno>
#include <vector>

#include "alsa_pcm.h"
#include "alsa_streams.h"

namespace audiodev::alsa {
namespace {

class AlsaPlayback final : public PlaybackStream {
 public:
  AlsaPlayback(PcmHandle pcm, const Setup& s) : PlaybackStream(s.rate, s.channels), pcm_(std::move(pcm)) {}

  int queue(std::span<const std::int16_t> samples, std::uint64_t* end_mark) override {
    if (failed_ != 0) return failed_;
    if (samples.size() % channels() != 0) return -EINVAL;
    // Frames that did not fit the ring last time go first; the new buffer follows whole.
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_head_));
    backlog_head_ = 0;
    std::size_t at = backlog_.size();
    backlog_.insert(backlog_.end(), samples.begin(), samples.end());
    apply_volume(std::span(backlog_).subspan(at), channels(), volume());
    accepted_ += samples.size() / channels();
    *end_mark = accepted_;
    flush();
    return failed_;
  }

  bool done(std::uint64_t end_mark) override {
    flush();
    // A broken stream plays nothing more: its buffers must not stay busy for ever.
    if (failed_ != 0) return true;
    if (end_mark > written_) return false;
    std::uint64_t played = played_floor_;
    switch (snd_pcm_state(pcm_.get())) {
      case SND_PCM_STATE_RUNNING:
      case SND_PCM_STATE_DRAINING:
      case SND_PCM_STATE_PAUSED: {
        snd_pcm_sframes_t delay = 0;
        int err = snd_pcm_delay(pcm_.get(), &delay);
        if (err < 0) {
          underrun(err);
          played = played_floor_;
        } else if (delay <= 0) {
          played = written_;
        } else if (static_cast<std::uint64_t>(delay) < written_) {
          played = std::max(played, written_ - static_cast<std::uint64_t>(delay));
        }
        break;
      }
      case SND_PCM_STATE_XRUN:
        underrun(-EPIPE);
        played = played_floor_;
        break;
      case SND_PCM_STATE_SUSPENDED:
        underrun(-ESTRPIPE);
        played = played_floor_;
        break;
      case SND_PCM_STATE_PREPARED:
        break;
      default:
        failed_ = -EBADFD;
        return true;
    }
    return played >= end_mark;
  }

 private:
  // Moves queued frames into the ring as far as it has room, never waiting.
  void flush() {
    while (failed_ == 0 && backlog_head_ < backlog_.size()) {
      const std::size_t frames = (backlog_.size() - backlog_head_) / channels();
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), backlog_.data() + backlog_head_, frames);
      if (n == -EAGAIN) return;
      if (n == -EPIPE || n == -ESTRPIPE) {
        underrun(static_cast<int>(n));
        continue;
      }
      if (n < 0) {
        failed_ = static_cast<int>(n);
        return;
      }
      written_ += static_cast<std::uint64_t>(n);
      backlog_head_ += static_cast<std::size_t>(n) * channels();
      if (static_cast<std::size_t>(n) < frames) return;
    }
    if (backlog_head_ == backlog_.size()) {
      backlog_.clear();
      backlog_head_ = 0;
    }
  }

  // The ring ran dry: everything written so far has been played.
  void underrun(int err) {
    played_floor_ = written_;
    if (recover(pcm_.get(), err) < 0) failed_ = err;
  }

  PcmHandle pcm_;
  std::vector<std::int16_t> backlog_;  // accepted samples not yet in the ring
  std::size_t backlog_head_ = 0;       // first of them
  std::uint64_t accepted_ = 0;         // frames taken by queue()
  std::uint64_t written_ = 0;          // frames handed to ALSA
  std::uint64_t played_floor_ = 0;     // frames known played through underruns
  int failed_ = 0;                     // first fatal error
};

}  // namespace

int open_playback(const std::string& name, unsigned rate, unsigned channels, std::unique_ptr<PlaybackStream>* out) {
  if (rate == 0 || channels == 0) return -EINVAL;
  PcmHandle pcm;
  int err = open_pcm(name, SND_PCM_STREAM_PLAYBACK, 0, &pcm);
  if (err < 0) return err;
  Setup s;
  // Periods of about 20 ms in a ring of at least 3 s: both of the player's buffers fit.
  if ((err = configure(pcm.get(), rate, channels, 20000, 3000000, &s)) < 0) return err;
  *out = std::make_unique<AlsaPlayback>(std::move(pcm), s);
  return 0;
}

}  // namespace audiodev::alsa
