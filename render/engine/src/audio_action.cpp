#include "render/audio_action.h"

#include "render/video_delay.h"

namespace render {

int queued_audio_span(const AudioActionInputs& in) {
  const std::uint32_t from = in.played_audio ? in.last_audio_ts : in.frame_ts;
  const int span = ts_diff(in.newest_audio_ts, from);
  return span > 0 ? span : 0;
}

int get_audio_action(const AudioActionInputs& in, AudioActionState& state) {
  // With audio off, or in playback at a speed other than 0, a frame that lags the video
  // is dropped.
  if (((in.play_mode == kPlayModePlayback && in.speed != 0) || !in.audio_on) && in.played_video &&
      ts_diff(in.last_video_ts, in.frame_ts) > 0)
    return kAudioDrop;

  const int span = queued_audio_span(in);
  if (span < 40000 && in.frames_last_second > 1 && (in.sync || in.play_mode == kPlayModePlayback)) {
    // Locked to the video: d > 0 when the video is ahead of the audio.
    const int d = ts_diff(in.last_video_ts, in.last_audio_ts);
    if (state.wait_flag) {
      if (d < 0) {
        ++state.silence_count;
        return kAudioWait;
      }
      state.wait_flag = false;
    } else {
      if (d < -200) {
        ++state.silence_count;
        state.wait_flag = true;
        return kAudioWait;
      }
      if (d < (in.queued_video_span > 300 ? -100 : 100)) {
        ++state.stretch_balance;
        return kAudioStretch;
      }
    }
  } else {
    state.wait_flag = false;
  }

  if (span > 1000) return span / 1000 + 10;
  if (span > 200) {
    --state.stretch_balance;
    return kAudioCut;
  }
  if (span >= 100) return kAudioPlay;
  ++state.stretch_balance;
  return kAudioStretch;
}

int decoder_speed(int decision, int play_mode) {
  if (decision > 10) return decision;
  if ((decision == kAudioStretch || decision == kAudioCut) && play_mode == kPlayModeRealTime) return decision;
  return 0;
}

}  // namespace render
