// What the audio step does with the oldest queued audio frame (GetAudioAction): play it,
// stretch or cut it by a sample, wait for the video, drop it, or drop one sub-frame in so
// many while too much audio is queued. Audio locked to video (sync on, or playback mode)
// waits for or stretches towards the video; otherwise the queued span decides.
#pragma once

#include <cstdint>

namespace render {

// Decisions; values above 10 are a drop rate: one sub-frame in (10 / (d - 10) + 1) goes.
inline constexpr int kAudioPlay = 0;
inline constexpr int kAudioStretch = 1;  // one sample more
inline constexpr int kAudioCut = 2;      // one sample less
inline constexpr int kAudioWait = 3;     // the frame stays queued; the step ends
inline constexpr int kAudioDrop = 4;     // the frame goes unplayed

// What the decision reads, taken at one moment under the audio queue lock.
struct AudioActionInputs {
  int play_mode = 1;
  int speed = 0;
  bool audio_on = true;
  bool sync = false;
  bool played_video = false;
  std::uint32_t last_video_ts = 0;
  bool played_audio = false;
  std::uint32_t last_audio_ts = 0;
  std::uint32_t newest_audio_ts = 0;
  std::uint32_t frame_ts = 0;     // the oldest queued frame's timestamp
  double frames_last_second = 0;  // pictures played in the last second
  int queued_video_span = 0;      // ms of video queued behind the last played picture
};

// What the decision changes of the instance's pacing.
struct AudioActionState {
  bool wait_flag = false;
  int stretch_balance = 0;
  int silence_count = 0;
};

// The queued audio span in ms: newest pumped timestamp minus the last played one, or,
// before any audio was played, minus the oldest queued frame's; 0 when negative.
int queued_audio_span(const AudioActionInputs& in);

int get_audio_action(const AudioActionInputs& in, AudioActionState& state);

// The speed the decoder set is given for a decision: stretching and cutting only in real
// time (play mode 1); a drop rate in either mode.
int decoder_speed(int decision, int play_mode);

}  // namespace render
