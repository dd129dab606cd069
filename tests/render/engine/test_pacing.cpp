// The engine's pacing arithmetic: the delay to the next picture in its three regimes, and
// the once-a-second rates.
#include <gtest/gtest.h>

#include "render/statistics.h"
#include "render/video_delay.h"

namespace {

using render::DelayInputs;

// One table row: interval and span are the first two arguments of calc_video_delay, and `what`
// names the row in a failure.
struct DelayCase {
  const char* what;
  int interval;
  int span;
  DelayInputs in;
  int expected;
};

// Only the play mode and speed are set; every other field keeps its default.
DelayInputs playback(int speed) {
  DelayInputs in;
  in.play_mode = render::kPlayModePlayback;
  in.speed = speed;
  return in;
}

// Only buffer_time is set; the "buffer" rows measure it against the span argument.
DelayInputs buffered(int buffer_time) {
  DelayInputs in;
  in.buffer_time = buffer_time;
  return in;
}

// Real time with audio playing in sync: video at 10000 + d, audio at 10000, audio queued
// up to 10000 + audio_span, audio played 50 ms ago.
DelayInputs synced(int d, int audio_span, bool sync = true, int audio_age = 50, bool wait = false) {
  // now is 5000 and the last audio tick is 5000 - audio_age, so audio_age is how long ago audio
  // last played.
  DelayInputs in;
  in.sync = sync;
  in.now = 5000;
  in.played_audio = true;
  in.last_audio_tick = 5000 - audio_age;
  in.frames_last_second = 25;
  in.wait_flag = wait;
  in.last_video_ts = 10000 + d;
  in.last_audio_ts = 10000;
  in.newest_audio_ts = 10000 + audio_span;
  return in;
}

TEST(CalcVideoDelay, Table) {
  // Worked rows: speed 2 gives 40 / 4 = 10, speed -1 gives 80; 3 s over the buffer gives 40 * 0.8
  // = 32, 1.5 s short gives 44; synced with audio queued gives 40 * 0.975 = 39; results stay
  // within 1 to 1000 ms.
  const DelayCase cases[] = {
      {"playback speed 0", 40, 0, playback(0), 40},
      {"playback speed 2: a quarter", 40, 0, playback(2), 10},
      {"playback speed -1: twice", 40, 0, playback(-1), 80},
      {"playback speed 6: never 0", 40, 0, playback(6), 1},
      {"playback huge speed", 40, 0, playback(40), 1},
      {"playback huge slow-down capped", 40, 0, playback(-40), 1000},
      {"playback long gap capped", 5000, 0, playback(0), 1000},
      {"playback zero interval", 0, 0, playback(0), 1},
      {"playback negative interval", -30, 0, playback(-2), 4},
      {"buffer at its time", 40, 100, buffered(100), 40},
      {"buffer 3 s over: 0.8", 40, 3100, buffered(100), 32},
      {"buffer far over: at least a tenth", 40, 60000, buffered(100), 4},
      {"buffer 1.5 s short: 1.1", 40, 0, buffered(1500), 44},
      {"buffer long interval capped", 2000, 0, buffered(0), 1000},
      {"synced, video ahead with audio queued: 0.975", 40, 0, synced(100, 300), 39},
      {"synced, video ahead, little audio: stretched", 40, 0, synced(100, 100), 44},
      {"synced, video behind: shortened", 40, 0, synced(-100, 300), 36},
      {"sync off: by the buffer", 40, 0, synced(-100, 300, false), 40},
      {"audio silent for 300 ms: by the buffer", 40, 0, synced(-100, 300, true, 300), 40},
      {"audio waiting: locked even without sync", 40, 0, synced(-100, 300, false, 300, true), 36},
  };
  // The label streamed into the failure message tells which row failed.
  for (const DelayCase& c : cases) EXPECT_EQ(render::calc_video_delay(c.interval, c.span, c.in), c.expected) << c.what;
}

TEST(MovingAverage, FirstValueFillsTheWindow) {
  render::MovingAverage avg(5);
  // The first value fills all five slots, so the mean starts at 10 instead of 2.
  EXPECT_EQ(avg.push(10), 10);
  EXPECT_EQ(avg.push(20), 12);  // (4 x 10 + 20) / 5
  for (int i = 0; i < 4; ++i) avg.push(20);
  EXPECT_EQ(avg.push(20), 20);
  EXPECT_EQ(avg.push(23), 20);  // (4 x 20 + 23) / 5, integer mean
}

TEST(Statistics, RatesOnceASecond) {
  render::Statistics st;
  st.start(1000);
  for (int i = 0; i < 25; ++i) st.count_picture(1000);
  // Exactly 1000 ms after start: rates change only once more than 1000 ms has passed.
  st.tick(2000);  // not more than 1000 ms yet
  EXPECT_EQ(st.frame_rate(), 0);
  st.tick(2001);
  EXPECT_EQ(st.frame_rate(), 25);
  EXPECT_EQ(st.frames_last_second(), 25);
  // 25 pictures of 1000 bytes in the second: 25 * 1000 * 8 = 200000 bits.
  EXPECT_EQ(st.bit_rate(), 200000);
  for (int i = 0; i < 15; ++i) st.count_picture(1000);
  st.tick(3002);
  EXPECT_EQ(st.frames_last_second(), 15);
  // The frame rate is a five-second moving average seeded by the first second.
  EXPECT_EQ(st.frame_rate(), 23);  // (4 x 25 + 15) / 5
}

}  // namespace
