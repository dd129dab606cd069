// The MP4 audio timeline: one source on both sides, two sources left and right, a talk
// source that stops or pauses, the padded tail, samples before the track's start.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mp4/audio_mixer.h"

namespace {

using dremon::AudioMixer;
// kBlock is both the block size given to each mixer and the length of every Block buffer, and each
// successful take fills this many samples per side.
constexpr int kBlock = 1024;
// These are the floats the tests expect for the int16 values 1000 and -2000, each divided by
// 32768; the comparisons against them are exact.
constexpr float kDevice = 1000 / 32768.0f, kTalk = -2000 / 32768.0f;

// Pushes `frames` mono 8000 Hz samples, all equal to value, for one source at time `start`. The
// ASSERT inside this void helper ends only the helper, not the calling test.
void feed(AudioMixer& m, int source, std::int16_t value, int frames, std::int64_t start) {
  const std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames), value);
  ASSERT_EQ(m.add(source, pcm.data(), frames, 8000, 1, start), 0);
}

struct Block {
  // Stays -1 until a successful take writes the block's time.
  std::int64_t at = -1;
  std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
};

// flush is false by default; the tests pass true to get a last, partly filled block padded with
// zeros.
bool take(AudioMixer& m, Block& b, bool flush = false) { return m.take(flush, b.left.data(), b.right.data(), &b.at); }

// Checks for exact float equality over the half-open range [from, to), which is the whole block by
// default.
bool all_of(const std::vector<float>& v, float x, std::size_t from = 0, std::size_t to = kBlock) {
  for (std::size_t i = from; i < to; ++i)
    if (v[i] != x) return false;
  return true;
}

TEST(AudioMixer, OneSourceIsHeardOnBothSidesBlockByBlock) {
  AudioMixer m(kBlock);
  Block b;
  EXPECT_FALSE(take(m, b)) << "nothing before the first frame";
  // 2*1024+10 = 2058 frames from time 800 make two full blocks, at 800 and 1824, and leave 10
  // samples over.
  feed(m, 0, 1000, 2 * kBlock + 10, 800);
  ASSERT_TRUE(take(m, b));
  EXPECT_EQ(b.at, 800) << "the track starts at the first frame's time";
  EXPECT_TRUE(all_of(b.left, kDevice) && all_of(b.right, kDevice));
  ASSERT_TRUE(take(m, b));
  EXPECT_EQ(b.at, 800 + kBlock);
  EXPECT_FALSE(take(m, b)) << "10 samples wait for more";
  ASSERT_TRUE(take(m, b, true)) << "at the end the tail is padded";
  // The padded block holds the 10 leftover samples, then 1014 zeros; only the left side is
  // checked.
  EXPECT_TRUE(all_of(b.left, kDevice, 0, 10) && all_of(b.left, 0.0f, 10));
  EXPECT_FALSE(take(m, b, true));
}

TEST(AudioMixer, TwoSourcesGoLeftAndRightAndWaitForEachOther) {
  AudioMixer m(kBlock);
  Block b;
  feed(m, 0, 1000, kBlock, 0);
  ASSERT_TRUE(take(m, b));
  // With the talk source not yet started, the device is copied to the right side as well.
  EXPECT_TRUE(all_of(b.right, kDevice)) << "before the talk starts";
  // Talk covers times 1536 to 3583, so block 1 (1024 to 2047) has silence on the right for its
  // first 512 samples.
  feed(m, 1, -2000, 2 * kBlock, kBlock + 512);  // talk from the middle of block 1
  // Start 0 again, yet the test expects these frames to form block 1 at time kBlock.
  feed(m, 0, 1000, kBlock, 0);
  ASSERT_TRUE(take(m, b));
  EXPECT_EQ(b.at, kBlock);
  EXPECT_TRUE(all_of(b.left, kDevice));
  EXPECT_TRUE(all_of(b.right, 0.0f, 0, 512) && all_of(b.right, kTalk, 512)) << "talk at its own time";
  // Talk already reaches 3583, but the device has only filled up to 2047, so block 2 cannot be
  // taken yet.
  EXPECT_FALSE(take(m, b)) << "the device side is not there yet";
  feed(m, 0, 1000, kBlock, 0);
  ASSERT_TRUE(take(m, b));
  EXPECT_TRUE(all_of(b.left, kDevice) && all_of(b.right, kTalk));
}

TEST(AudioMixer, TalkThatStopsHoldsTheDeviceBackAtMostOneSecondAndComesBackAtItsTime) {
  AudioMixer m(kBlock);
  Block b;
  feed(m, 0, 1000, kBlock, 0);
  feed(m, 1, -2000, kBlock, 0);
  ASSERT_TRUE(take(m, b));
  int taken = 0;
  for (int i = 0; i < 20; ++i) {  // the talk has stopped; the device goes on
    feed(m, 0, 1000, kBlock, 0);
    while (take(m, b)) {
      ++taken;
      EXPECT_TRUE(all_of(b.left, kDevice) && all_of(b.right, kDevice)) << "alone again on both sides";
    }
  }
  // The lag is rounded up to whole blocks, and one more block is allowed. For example, a kMaxLag
  // of 8000 gives (8000+1023)/1024 = 8, so at least 11 of the 20 blocks must come out.
  EXPECT_GE(taken, 20 - (AudioMixer::kMaxLag + kBlock - 1) / kBlock - 1);
  // Some blocks are always held back, waiting for the talk source.
  EXPECT_LT(taken, 20);
  // The talk resumes: heard from its frame's own time, not where it stopped.
  const std::int64_t resume = 18 * kBlock;
  feed(m, 1, -2000, 4 * kBlock, resume);
  for (int i = 0; i < 4; ++i) feed(m, 0, 1000, kBlock, 0);
  bool heard = false;
  while (take(m, b))
    if (b.at == resume) heard = all_of(b.right, kTalk) && all_of(b.left, kDevice);
  EXPECT_TRUE(heard);
}

TEST(AudioMixer, SamplesBeforeTheTrackStartAreDroppedAndOtherRatesConverted) {
  AudioMixer m(kBlock);
  Block b;
  // 1524 samples given time -500: the first 500 (value 7) fall before 0, and the next 1024 (value
  // 1000) fill block 0 exactly.
  std::vector<std::int16_t> pcm(kBlock + 500);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i < 500 ? 7 : 1000);
  ASSERT_EQ(m.add(0, pcm.data(), static_cast<int>(pcm.size()), 8000, 1, -500), 0);
  ASSERT_TRUE(take(m, b));
  EXPECT_EQ(b.at, 0);
  EXPECT_TRUE(all_of(b.left, kDevice)) << "the 500 samples before the first picture are gone";

  AudioMixer wide(kBlock);
  // 16000 zero-valued stereo frames at 16000 Hz are expected to come out as 8000 mono-rate
  // samples.
  std::vector<std::int16_t> stereo16k(2 * 16000);  // one second of interleaved stereo
  ASSERT_EQ(wide.add(0, stereo16k.data(), 16000, 16000, 2, 0), 0);
  wide.drain();
  int blocks = 0;
  while (take(wide, b, true)) ++blocks;
  // 8000 / 1024 gives 7 full blocks plus 832 samples, which are padded into an 8th block.
  EXPECT_EQ(blocks, (8000 + kBlock - 1) / kBlock) << "one second at 8000 Hz";
  // The test expects -114 when zero frames are given.
  EXPECT_EQ(wide.add(0, stereo16k.data(), 0, 16000, 2, 0), -114);
}

}  // namespace
