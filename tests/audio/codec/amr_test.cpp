// AMR-NB: our MR515 frames as an ".amr" file, decoded by ffmpeg's own AMR-NB decoder,
// against the decoder set's decoding of the same frames over opencore.
#include <gtest/gtest.h>

#include "audiocodec/audio_frame_decoder.h"
#include "frame_builders.h"

using testframes::Bytes;
using testframes::Pcm;

TEST(Amr, FfmpegDecodesOurFramesAsOpencoreDoes) {
  const auto frames = testframes::encode_all("AMR", testmedia::speech(8000));
  ASSERT_GT(frames.size(), 30u);
  Bytes file = {'#', '!', 'A', 'M', 'R', '\n'};
  Pcm ours;
  AudioFrameDecoder* set = AudioFrameDecoder_Create();
  for (const Bytes& f : frames) {
    ASSERT_EQ(f.size(), 82u);
    for (int i = 0; i < 3; ++i) {
      const auto sub = f.begin() + 28 + 18 * i;
      ASSERT_EQ(sub[0], 5);
      file.insert(file.end(), sub + 4, sub + 18);  // one storage-format frame: 14 bytes
    }
    short* pcm = nullptr;
    ASSERT_EQ(AudioFrameDecoder_Decode(set, f.data(), static_cast<int>(f.size()), 0, &pcm), 960);
    ours.insert(ours.end(), pcm, pcm + 480);
  }
  AudioFrameDecoder_Delete(set);
  testmedia::TempDir dir;
  testmedia::write_file(dir.file("speech.amr"), file);
  ASSERT_EQ(testmedia::run("ffmpeg -loglevel error -y -c:a amrnb -i '" + dir.file("speech.amr") + "' -f s16le '" +
                           dir.file("ffmpeg.raw") + "'"),
            0);
  const Pcm theirs = testmedia::read_pcm(dir.file("ffmpeg.raw"));
  const double snr = testmedia::best_snr_db(ours, theirs, 40);
  EXPECT_GE(snr, 25.0);
  std::printf("AMR: ffmpeg's amrnb against opencore on our frames: %.1f dB\n", snr);
}
