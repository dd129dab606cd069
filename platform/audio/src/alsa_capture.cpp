// ALSA input stream, used by one thread at a time (the capturer's).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "alsa_pcm.h"
#include "alsa_streams.h"

namespace audiodev::alsa {
namespace {

class AlsaCapture final : public CaptureStream {
 public:
  AlsaCapture(PcmHandle pcm, const Setup& s)
      : CaptureStream(s.rate, s.channels),
        pcm_(std::move(pcm)),
        most_held_(std::max<snd_pcm_uframes_t>(1, s.buffer / 2)) {}

  int start() override {
    snd_pcm_t* pcm = pcm_.get();
    if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) return 0;
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) {
      int err = snd_pcm_prepare(pcm);
      if (err < 0) return err;
    }
    return snd_pcm_start(pcm);
  }

  int stop() override {
    carry_.clear();
    ++gaps_;  // what the ring held is dropped, and the time until the next start is lost
    int err = snd_pcm_drop(pcm_.get());
    return err < 0 ? err : snd_pcm_prepare(pcm_.get());
  }

  int read(std::span<std::int16_t> out) override {
    const unsigned ch = channels();
    if (out.size() % ch != 0) return -EINVAL;
    const std::size_t want = out.size() / ch;
    if (int err = check_state(); err != 0) return err;
    while (carry_.size() / ch < want) {
      const std::size_t have = carry_.size() / ch;
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
      if (avail < 0) return overrun(static_cast<int>(avail));
      // Less than the rest of the read stays in the ring: a reader that waits for whole
      // reads then always waits for the same count. A read too large for the ring to hold
      // safely is gathered piecewise instead.
      const std::size_t rest = want - have;
      if (avail == 0 || (static_cast<std::size_t>(avail) < rest && rest <= most_held_)) return 1;
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(avail), want - have);
      carry_.resize((have + take) * ch);
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), carry_.data() + have * ch, take);
      if (n < 0) {
        carry_.resize(have * ch);
        if (n == -EAGAIN) return 1;
        return overrun(static_cast<int>(n));
      }
      carry_.resize((have + static_cast<std::size_t>(n)) * ch);
      if (n == 0) return 1;
    }
    std::memcpy(out.data(), carry_.data(), out.size() * sizeof(std::int16_t));
    carry_.clear();
    return 0;
  }

  int wait(int timeout_ms) override {
    if (int err = check_state(); err != 0) return err < 0 ? err : 0;
    int r = snd_pcm_wait(pcm_.get(), timeout_ms);
    if (r == 1) return 0;
    if (r == 0) return 1;
    return overrun(r);
  }

  std::uint64_t gaps() const override { return gaps_; }

  int wait_for_read(std::size_t frames, int wake_fd, int timeout_ms) override {
    snd_pcm_t* pcm = pcm_.get();
    if (int err = check_state(); err != 0) return err < 0 ? err : 0;
    const std::size_t have = carry_.size() / channels();
    const auto need = std::min<snd_pcm_uframes_t>(frames > have ? frames - have : 1, most_held_);
    // The device wakes its poll once avail_min frames are there.
    if (need != avail_min_) {
      snd_pcm_sw_params_t* sw;
      snd_pcm_sw_params_alloca(&sw);
      int err = snd_pcm_sw_params_current(pcm, sw);
      if (err == 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, need);
      if (err == 0) err = snd_pcm_sw_params(pcm, sw);
      if (err < 0) return err;
      avail_min_ = need;
    }
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) return count < 0 ? count : -EINVAL;
    fds_.resize(static_cast<std::size_t>(count) + 1);
    if (int err = snd_pcm_poll_descriptors(pcm, fds_.data(), static_cast<unsigned>(count)); err < 0) return err;
    fds_[static_cast<std::size_t>(count)] = pollfd{wake_fd, POLLIN, 0};  // a negative fd is left out by poll
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Plug-ins may wake the poll before avail_min frames are there: the count decides.
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
      if (avail < 0) {
        const int err = overrun(static_cast<int>(avail));
        return err < 0 ? err : 0;
      }
      if (static_cast<snd_pcm_uframes_t>(avail) >= need) return 0;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 1;
      const int r = ::poll(fds_.data(), fds_.size(), static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -errno;
      if (r == 0) return 1;
      if (fds_.back().revents != 0) return 0;
      unsigned short revents = 0;
      if (int err = snd_pcm_poll_descriptors_revents(pcm, fds_.data(), static_cast<unsigned>(count), &revents); err < 0)
        return err;
      if (revents & (POLLERR | POLLNVAL)) {
        const int err = check_state();
        // An error the state does not explain would wake the poll at once again.
        return err < 0 ? err : err == 1 ? 0 : -EBADFD;
      }
    }
  }

 private:
  // ALSA's converters report an overrun of the device below them only in the state, not
  // through avail: 1 after recovering one, 0 when running or prepared, or an error.
  int check_state() {
    switch (snd_pcm_state(pcm_.get())) {
      case SND_PCM_STATE_XRUN:
        return overrun(-EPIPE);
      case SND_PCM_STATE_SUSPENDED:
        return overrun(-ESTRPIPE);
      case SND_PCM_STATE_DISCONNECTED:
        return -ENODEV;
      default:
        return 0;
    }
  }

  // An overrun loses what the ring held; capture goes on from now. Other errors are final.
  int overrun(int err) {
    if (err != -EPIPE && err != -ESTRPIPE) return err;
    ++gaps_;
    carry_.clear();  // frames before the gap do not join frames after it in one read
    int r = recover(pcm_.get(), err);
    if (r < 0) return r;
    r = snd_pcm_start(pcm_.get());
    return r < 0 ? r : 1;
  }

  PcmHandle pcm_;
  std::vector<std::int16_t> carry_;    // frames read towards the next whole read
  const snd_pcm_uframes_t most_held_;  // half the ring: the most a reader lets gather in it
  snd_pcm_uframes_t avail_min_ = 0;    // as last set by wait_for_read (0: the period)
  std::vector<pollfd> fds_;            // the device's poll descriptors and the wake fd
  std::uint64_t gaps_ = 0;             // overruns recovered from, and stops
};

}  // namespace

int open_capture(const std::string& name, unsigned rate, unsigned channels, std::unique_ptr<CaptureStream>* out) {
  if ((rate == 0) != (channels == 0)) return -EINVAL;
  // The device's own rate and channels: ALSA's plug layer must not convert them.
  const int flags = rate == 0 ? SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS : 0;
  PcmHandle pcm;
  int err = open_pcm(name, SND_PCM_STREAM_CAPTURE, flags, &pcm);
  if (err < 0) return err;
  Setup s;
  if ((err = configure(pcm.get(), rate, channels, 10000, 1000000, &s)) < 0) return err;
  *out = std::make_unique<AlsaCapture>(std::move(pcm), s);
  return 0;
}

}  // namespace audiodev::alsa
