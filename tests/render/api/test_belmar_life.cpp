// The library's life cycle, its defaults and its answers for what this build leaves out.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "belmar_fixture.h"

namespace {

using belmartest::BelmarTest;
using belmartest::Bytes;

TEST(BelmarStartup, CountedAndModes) {
  hBelmar h = nullptr;
  EXPECT_EQ(Belmar_Open(&h), -1) << "not started: no timer slot";
  EXPECT_EQ(h, nullptr);

  // A path that is no directory selects the built-in decoders.
  ASSERT_EQ(Belmar_Startup("/nonexistent/plugins/"), 0);
  EXPECT_EQ(Belmar_Startup(nullptr), 0);
  Belmar_Cleanup();
  ASSERT_EQ(Belmar_Open(&h), 0) << "still started after one of two clean-ups";
  Belmar_Close(h);
  Belmar_Cleanup();
  EXPECT_EQ(Belmar_Open(&h), -1) << "stopped after as many clean-ups as start-ups";
  Belmar_Cleanup();  // one too many: nothing happens

  // A plug-in directory without the decoder service: refused, not started.
  char dir[] = "/tmp/belmar_plugins_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EQ(Belmar_Startup2((std::string(dir) + "/").c_str(), nullptr), -6);
  EXPECT_EQ(Belmar_Open(&h), -1);
  // With a shared-memory name the decoder server is used: its control block is made.
  const std::string name = "belmar_life_" + std::to_string(getpid());
  ASSERT_EQ(Belmar_Startup2(dir, name.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/VYSHM&" + name + "_Ctl"));
  ASSERT_EQ(Belmar_Open(&h), 0);
  Belmar_Close(h);
  Belmar_Cleanup();
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/VYSHM&" + name + "_Ctl")) << "its maker removes it";
  std::filesystem::remove_all(dir);
}

TEST_F(BelmarTest, DefaultsAndCodes) {
  hBelmar h = open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Belmar_GetPlayMode(h), 1);
  EXPECT_EQ(Belmar_GetSpeed(h), 0);
  EXPECT_EQ(Belmar_IsSync(h), 0);
  EXPECT_EQ(Belmar_IsDDraw(h), 1);
  std::uint32_t ts = 77;
  EXPECT_EQ(Belmar_GetLatestPlayVideoTimeStamp(h, &ts), -5);
  EXPECT_EQ(Belmar_GetLatestPlayAudioTimeStamp(h, &ts), -5);
  EXPECT_EQ(ts, 77u);
  int max = 0;
  EXPECT_EQ(Belmar_GetVideoBufferBytes(h, &max), 0);
  EXPECT_EQ(max, 0xA00000);
  EXPECT_EQ(Belmar_GetAudioBufferFrames(h, &max), 0);
  EXPECT_EQ(max, 3000);
  EXPECT_EQ(Belmar_GetDropAudioFrameNum(h), 0);
  EXPECT_EQ(Belmar_GetFrameRateReal(h), 0);
  EXPECT_EQ(Belmar_EnableHA(h, 1), 0);

  // Display: without a display no window can be shown; the other settings are kept.
  unsetenv("DISPLAY");
  EXPECT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(0x1234)), -1);
  EXPECT_EQ(Belmar_SetMonitor(h, 0, 0, 0), 0);
  EXPECT_EQ(Belmar_SetMonitor(h, 33, 0, 0), -6);
  EXPECT_EQ(Belmar_SetDDraw(h, 0), 0);
  EXPECT_EQ(Belmar_IsDDraw(h), 0);

  // Snapshot and record requests are checked before anything waits.
  EXPECT_EQ(Belmar_Snapshot(h, "/tmp/shot.png"), -1);
  EXPECT_EQ(Belmar_Snapshot(h, nullptr), -1);
  int len = 16;
  EXPECT_EQ(Belmar_SnapshotMem(h, nullptr, &len, 0, nullptr, nullptr), -9);
  unsigned char buf[16];
  EXPECT_EQ(Belmar_SnapshotMem(h, buf, nullptr, 0, nullptr, nullptr), -9);
  EXPECT_EQ(Belmar_StartRecord(h, "/tmp/rec.mp4", 0), -1);
  EXPECT_EQ(Belmar_StartRecord(h, nullptr, 0), -1);

  // Audio device: none, as on a PC without sound.
  Belmar_SetVolume(h, 50);
  EXPECT_EQ(Belmar_GetVolume(h), 0);
  Belmar_SetAudioLRChannel(h, 1);
}

TEST_F(BelmarTest, FramesShorterThanTheirHeadsAreRefused) {
  hBelmar h = open();
  const Bytes short_video(39, 0);
  const Bytes short_audio(27, 0);
  EXPECT_EQ(Belmar_PumpVideoFrame(h, short_video.data(), 39), -1);
  EXPECT_EQ(Belmar_PumpVideoFrame(h, nullptr, 100), -1);
  EXPECT_EQ(Belmar_PumpAudioFrame(h, short_audio.data(), 27), -1);
  EXPECT_EQ(Belmar_GetVideoListLen(h), 0);

  // A whole audio frame is taken, and dropped: there is no sound device.
  Bytes audio(28 + 488, 0);
  EXPECT_EQ(Belmar_PumpAudioFrame(h, audio.data(), static_cast<int>(audio.size())), 0);
  for (int i = 0; i < 200 && Belmar_GetAudioListLen(h) > 0; ++i) usleep(10000);
  EXPECT_EQ(Belmar_GetAudioListLen(h), 0);
  std::uint32_t ts = 0;
  EXPECT_EQ(Belmar_GetLatestPlayAudioTimeStamp(h, &ts), -5);
}

TEST(BelmarHandles, NullHandleIsRefused) {
  EXPECT_EQ(Belmar_Open(nullptr), -1);
  EXPECT_EQ(Belmar_GetPlayMode(nullptr), -1);
  EXPECT_EQ(Belmar_PumpVideoFrame(nullptr, "x", 1), -1);
  Belmar_Close(nullptr);
  Belmar_SetSpeed(nullptr, 1);
}

}  // namespace
