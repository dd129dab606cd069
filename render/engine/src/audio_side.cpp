/*
 * Audio half of a render instance: pump() copies frames into a queue and wakes the audio thread
 * when the queue was empty, and that thread's step() takes the next frame once the player has
 * room, decodes it at the speed get_audio_action picked, hands the PCM to the user callback and
 * plays it. lock_ guards the queue and the callback fields, and player_lock_ guards the player,
 * which is null when no device opened. The decision state and timestamps live in the shared pacing
 * fields, read and written back on each take.
 */
#include "render/audio_side.h"

#include <algorithm>

#include "audiocodec/audio_frame_decoder.h"
#include "audioplayer/audio_player.h"
#include "media/bytes.h"
#include "render/console.h"

namespace render {

namespace {

// The render library's copy of the player: no observer callback (the library has its own
// audio callback), no second try on device 0, no console lines, the default device.
AudioPlayerOptions player_options(audiodev::AudioBackend* backend) {
  AudioPlayerOptions o;
  o.backend = backend;
  o.callback = false;
  o.fallback_device0 = false;
  o.console_lines = false;
  return o;
}

constexpr int kWaveMapper = -1;

}  // namespace

AudioSide::AudioSide(const Settings& settings, Pacing& pacing, const Statistics& stats)
    : settings_(settings), pacing_(pacing), stats_(stats) {}

AudioSide::~AudioSide() {
  AudioPlayer_Close(player_);
  if (decoder_) AudioFrameDecoder_Delete(decoder_);
}

// Only the decoder is required: a player that fails to open leaves player_ null, and step then
// discards audio instead of playing it.
bool AudioSide::open(audiodev::AudioBackend* backend) {
  backend_ = backend;
  decoder_ = AudioFrameDecoder_Create();
  if (!decoder_) return false;
  open_player(0);
  return true;
}

void AudioSide::open_player(int mode) {
  AudioPlayer* player = nullptr;
  const int ret = AudioPlayer_Open(&player, kWaveMapper, mode, player_options(backend_));
  if (ret != 0) console_line("Belmar_Open AudioPlayer_Open: %d.\r\n", ret);
  std::lock_guard<std::mutex> hold(player_lock_);
  player_ = ret == 0 ? player : nullptr;
}

int AudioSide::pump(const std::uint8_t* frame, std::size_t length) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const bool playback = settings_.play_mode.load() == kPlayModePlayback;
    // Playback holds at most 4 frames; a full queue or a failed copy returns 1 and the frame is
    // not kept.
    const std::size_t limit = playback ? 4 : kMaxAudioFrames + 1;
    was_empty = queue_.count() == 0;
    if (queue_.count() >= limit || !queue_.push_copy(frame, length)) return 1;
    pacing_.newest_audio_ts.store(media::bytes::get_le32(frame + 4));
  }
  if (was_empty && wake_) wake_();
  return 0;
}

int AudioSide::queued_frames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(queue_.count());
}

bool AudioSide::take(Taken& out) {
  std::lock_guard<std::mutex> hold(lock_);
  // All inputs are read once under lock_, and every queued frame is judged against that one
  // snapshot, with only frame_ts and the state changing between frames.
  AudioActionInputs in;
  in.play_mode = settings_.play_mode.load();
  in.speed = settings_.speed.load();
  in.audio_on = settings_.audio_on.load() != 0;
  in.sync = settings_.sync.load() != 0;
  in.played_video = pacing_.played_video.load();
  in.last_video_ts = pacing_.last_video_ts.load();
  in.played_audio = pacing_.played_audio.load();
  in.last_audio_ts = pacing_.last_audio_ts.load();
  in.newest_audio_ts = pacing_.newest_audio_ts.load();
  in.frames_last_second = stats_.frames_last_second();
  const int video_span = ts_diff(pacing_.newest_video_ts.load(), in.last_video_ts);
  in.queued_video_span = video_span > 0 ? video_span : 0;
  AudioActionState state;
  state.wait_flag = pacing_.wait_flag.load();
  state.stretch_balance = pacing_.stretch_balance.load();
  state.silence_count = pacing_.silence_count.load();

  int decision = kAudioPlay;
  bool have = false;
  while (const QueuedFrame* front = queue_.front()) {
    in.frame_ts = front->timestamp();
    decision = get_audio_action(in, state);
    // A wait leaves the frame queued for a later step, so nothing plays this round.
    if (decision == kAudioWait) break;
    QueuedFrame f;
    queue_.pop(f);
    if (record_) record_(f.data(), f.size());  // played or dropped, the recording has it
    if (decision == kAudioDrop) continue;      // and decide again on the next one
    out.frame = std::move(f);
    out.decision = decision;
    have = true;
    break;
  }
  // The state is stored even when nothing was taken, so a wait or a run of drops carries over to
  // the next step.
  pacing_.wait_flag.store(state.wait_flag);
  pacing_.stretch_balance.store(state.stretch_balance);
  pacing_.silence_count.store(state.silence_count);
  return have;
}

void AudioSide::step() {
  bool have_player;
  bool busy;
  {
    std::lock_guard<std::mutex> hold(player_lock_);
    have_player = player_ != nullptr;
    // The next block goes once one of the player's two buffers has been played.
    busy = have_player && AudioPlayer_IsBusy(player_);
  }
  if (!have_player) {
    // No sound device: the audio is discarded as it comes, after the recording has it.
    std::lock_guard<std::mutex> hold(lock_);
    QueuedFrame f;
    while (queue_.pop(f))
      if (record_) record_(f.data(), f.size());
    return;
  }
  if (busy) return;

  Taken t;
  if (!take(t)) return;
  const std::uint8_t* frame = t.frame.data();
  const int size = static_cast<int>(t.frame.size());
  // Marked as played before decoding, so a frame that fails to decode still moves last_audio_ts
  // on.
  pacing_.last_audio_ts.store(t.frame.timestamp());
  pacing_.played_audio.store(true);
  pacing_.last_audio_tick.store(tick_ms());
  if (verbose()) console_line("[%s] pBelmar->bUseThisDecodeLib:%d\r\n", "bm", 0);  // built-in decoding

  const int play_mode = settings_.play_mode.load();
  const int speed = settings_.speed.load();
  short* pcm = nullptr;
  const int bytes = AudioFrameDecoder_Decode(decoder_, frame, size, decoder_speed(t.decision, play_mode), &pcm);
  if (bytes < 1 || !pcm) return;
  // The sample rate is the head field at offset 16 in hundreds of hertz: 80 there gives 8000.
  const int rate = media::bytes::get_le16(frame + 16) * 100;

  // The callback fields are copied under lock_ and called without it, so pump and set_callback are
  // not blocked while the callback runs.
  AudioCallback cb;
  void* user;
  {
    std::lock_guard<std::mutex> hold(lock_);
    cb = cb_;
    user = cb_user_;
  }
  if (cb) cb(user, reinterpret_cast<const std::uint8_t*>(pcm), bytes, 16, rate, 0);

  // In playback at a nonzero speed the callback still gets the PCM, but nothing goes to the
  // device.
  if (play_mode == kPlayModeRealTime || speed == 0) {
    std::lock_guard<std::mutex> hold(player_lock_);
    if (player_) AudioPlayer_Play(player_, pcm, bytes, rate);
  }
}

void AudioSide::set_callback(AudioCallback cb, void* user) {
  std::lock_guard<std::mutex> hold(lock_);
  cb_ = cb;
  cb_user_ = user;
}

// Between the close and the reopen player_ is null, so a step in that gap discards the queued
// audio.
void AudioSide::set_channel_mode(int mode) {
  if (mode < 0 || mode > 2) return;
  {
    std::lock_guard<std::mutex> hold(player_lock_);
    AudioPlayer_Close(player_);
    player_ = nullptr;
  }
  open_player(mode);
}

int AudioSide::volume() const {
  std::lock_guard<std::mutex> hold(player_lock_);
  audiodev::Volume v;
  if (!player_ || player_->get_volume(&v) != 0) return 0;
  // The mean of both channels in 0..65535 is rounded to 0..100: 32767 and 32768 give a mean of
  // 32767, then 50.
  const int mean = (static_cast<int>(v.left) + static_cast<int>(v.right)) / 2;
  return (mean * 100 + 65535 / 2) / 65535;
}

void AudioSide::set_volume(int volume) {
  const int v = std::clamp(volume, 0, 100);
  // Both channels get the same level: 50 gives 50*65535/100 = 32767.
  const auto side = static_cast<std::uint16_t>(v * 65535 / 100);
  std::lock_guard<std::mutex> hold(player_lock_);
  if (player_) player_->set_volume(audiodev::Volume{side, side});
}

}  // namespace render
