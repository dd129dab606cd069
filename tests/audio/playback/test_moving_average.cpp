#include <gtest/gtest.h>

#include "audioplayer/audio_player.h"

TEST(MovingAverage, FirstValueFillsTheWindowThenTheMeanMoves) {
  MovingAverage m;
  m.Init(4);
  EXPECT_EQ(m.Add(100), 100);   // window 100,100,100,100
  EXPECT_EQ(m.Add(0), 75);      // 0,100,100,100
  EXPECT_EQ(m.Add(-3), 49);     // 0,-3,100,100: 197 / 4
  EXPECT_EQ(m.Add(-400), -75);  // 0,-3,-400,100: -303 / 4 toward zero
  EXPECT_EQ(m.Add(0), -100);    // 0,-3,-400,0: -403 / 4
  EXPECT_EQ(m.Add(0), -100);    // the oldest slot again: 0,-3,-400,0
  m.Init(4);                    // re-armed: the next value fills the window again
  EXPECT_EQ(m.Add(7), 7);
  EXPECT_EQ(m.Add(7), 7);
}

TEST(MovingAverage, WindowIsAtMostAThousand) {
  MovingAverage m;
  m.Init(5000);
  EXPECT_EQ(m.Add(1000), 1000);
  for (int i = 0; i < 999; ++i) m.Add(0);
  EXPECT_EQ(m.Add(0), 0);  // all 1000 slots replaced
}
