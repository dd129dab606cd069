// The recording of a render instance on a clock of the test's own: numbered files, splits
// by period at key frames, by format change, by the 2 GiB limit and after 10 s without
// video; path rules; the .lfi side file byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "audiocodec/audio_frame_decoder.h"
#include "avirecorder/avi_recorder.h"
#include "media/bytes.h"
#include "media_fixture.h"
#include "record/recording.h"
#include "recorder_state.h"

namespace {

namespace fs = std::filesystem;
using rendertest::Bytes;

constexpr std::int64_t kWall0 = 1700000000;

struct FakeClock {
  std::uint32_t tick = 5000;
  std::int64_t wall = kWall0;
  void advance(std::uint32_t ms) {
    tick += ms;
    wall = kWall0 + (tick - 5000) / 1000;
  }
  record::Clock clock() {
    return {[this] { return tick; }, [this] { return wall; }};
  }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Video packets of an AVI file as ffprobe counts them (-1 when it cannot read the file).
int video_packets(const std::string& path) {
  const std::string cmd =
      "/usr/bin/ffprobe -v error -select_streams v -count_packets -show_entries "
      "stream=nb_read_packets -of csv=p=0 '" +
      path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

// Per packet of an AVI file, in file order: 'K' a video key frame, 'v' another video
// packet, 'a' an audio packet ("" when ffprobe cannot read the file).
std::string packet_kinds(const std::string& path) {
  const std::string cmd = "/usr/bin/ffprobe -v error -show_entries packet=codec_type,flags -of csv=p=0 '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    const std::string l(line);
    if (l.rfind("video", 0) == 0) out += l.find('K') != std::string::npos ? 'K' : 'v';
    if (l.rfind("audio", 0) == 0) out += 'a';
  }
  pclose(p);
  return out;
}

Bytes with_timestamp(Bytes frame, std::uint32_t ts) {
  media::bytes::put_le32(frame.data() + 4, ts);
  return frame;
}

class RecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AviRecorder_Startup(nullptr);
    AudioFrameDecoder_Startup(nullptr);
    rendertest::ClipSpec s;
    s.codec = "h264";
    clip_ = new rendertest::Clip(rendertest::make_clip(s));
    s.width = 160;
    s.height = 120;
    s.seconds = 0.4;
    small_ = new rendertest::Clip(rendertest::make_clip(s));
    audio_ = new std::vector<Bytes>(rendertest::make_audio("g711a"));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete small_;
    delete audio_;
    AudioFrameDecoder_Cleanup();
    AviRecorder_Cleanup();
  }
  void SetUp() override {
    ASSERT_EQ(clip_->frames.size(), 50u);
    ASSERT_EQ(small_->frames.size(), 10u);
    ASSERT_FALSE(audio_->empty());
    char t[] = "/tmp/recording_test_XXXXXX";
    dir_ = mkdtemp(t);
    avirecorder::use_recorder_library(&recorder_);
  }
  void TearDown() override {
    avirecorder::use_recorder_library(nullptr);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static rendertest::Clip* clip_;
  static rendertest::Clip* small_;
  static std::vector<Bytes>* audio_;
  std::string dir_;
  FakeClock clock_;
  avirecorder::RecorderLibrary recorder_;  // this test's own: its file limit
};

rendertest::Clip* RecordingTest::clip_ = nullptr;
rendertest::Clip* RecordingTest::small_ = nullptr;
std::vector<Bytes>* RecordingTest::audio_ = nullptr;

TEST_F(RecordingTest, SplitsByPeriodAtKeyFramesIntoNumberedFiles) {
  record::Recording rec(clock_.clock());
  rec.set_lfi_info("151000000000001", 2, "IV");
  ASSERT_EQ(rec.start(path("rec.avi"), 1000), 0);
  // Key frames every 10 frames, 40 ms apart: the period has passed at frame 30 (1240 ms),
  // not at frame 20 (840 ms); frame 40 is 400 ms after that split.
  for (const Bytes& f : clip_->frames) {
    clock_.advance(40);
    rec.video(f.data(), f.size());
    if (&f == &clip_->frames[29]) {
      EXPECT_EQ(names(dir_), std::vector<std::string>({"rec.avi"}));
    }
  }
  rec.close();
  EXPECT_FALSE(rec.recording());
  EXPECT_EQ(names(dir_), std::vector<std::string>({"rec.avi", "rec.lfi", "rec_0.avi", "rec_0.lfi"}));
  EXPECT_EQ(read_text(path("rec.lfi")), record::lfi_text({"151000000000001", "IV", 2}, kWall0, kWall0 + 1));
  EXPECT_EQ(read_text(path("rec_0.lfi")), record::lfi_text({"151000000000001", "IV", 2}, kWall0 + 1, kWall0 + 2));
  EXPECT_GT(fs::file_size(path("rec_0.avi")), fs::file_size(path("rec.avi")) / 3);
}

TEST_F(RecordingTest, PeriodOfZeroOrBelowNeverSplitsByTime) {
  for (int period : {0, -5}) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    record::Recording rec(clock_.clock());
    ASSERT_EQ(rec.start(path("rec.avi"), period), 0);
    for (const Bytes& f : clip_->frames) {
      clock_.advance(10000);
      rec.video(f.data(), f.size());
    }
    rec.close();
    EXPECT_EQ(names(dir_), std::vector<std::string>({"rec.avi"})) << "period " << period;
  }
}

TEST_F(RecordingTest, FormatChangeAndSizeLimitContinueInTheNextFile) {
  record::Recording rec(clock_.clock());
  ASSERT_EQ(rec.start(path("cam.avi"), 0), 0);
  for (int i = 0; i < 10; ++i) rec.video(clip_->frames[i].data(), clip_->frames[i].size());
  for (const Bytes& f : small_->frames) rec.video(f.data(), f.size());
  rec.close();
  EXPECT_EQ(names(dir_), std::vector<std::string>({"cam.avi", "cam_0.avi"}));
  EXPECT_GT(fs::file_size(path("cam_0.avi")), 2048u) << "the new size's frames are in the next file";

  // At the size limit a frame is refused whole and goes into the next file, which waits
  // for its key frame; no file passes the limit.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  std::uint64_t total = 0;
  for (const Bytes& f : clip_->frames) total += f.size();
  const std::uint64_t limit = 2048 + total / 3;
  recorder_.file_limit = limit;
  record::Recording big(clock_.clock());
  ASSERT_EQ(big.start(path("big.avi"), 0), 0);
  for (const Bytes& f : clip_->frames) big.video(f.data(), f.size());
  big.close();
  const auto files = names(dir_);
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files[0], "big.avi");
  EXPECT_EQ(files[1], "big_0.avi");
  for (const auto& n : files) EXPECT_LE(fs::file_size(path(n)), limit) << n;
}

TEST_F(RecordingTest, AudioAloneSplitsOnlyAfterTenSecondsWithoutVideo) {
  record::Recording rec(clock_.clock());
  ASSERT_EQ(rec.start(path("a.avi"), 1000), 0);
  rec.video(clip_->frames[0].data(), clip_->frames[0].size());
  // Audio frames every 50 ms of the test's clock, their own timestamps cycling.
  std::uint32_t elapsed = 0;
  std::size_t i = 0;
  auto audio_until = [&](std::uint32_t until) {
    while (elapsed < until) {
      clock_.advance(50);
      elapsed += 50;
      const Bytes& f = (*audio_)[i++ % audio_->size()];
      rec.audio(f.data(), f.size());
    }
  };
  audio_until(10000);
  EXPECT_EQ(names(dir_), std::vector<std::string>({"a.avi"})) << "10 s without video are not more than 10 s";
  audio_until(10050);
  EXPECT_EQ(names(dir_), std::vector<std::string>({"a.avi", "a_0.avi"}));
  audio_until(11000);
  EXPECT_EQ(names(dir_).size(), 2u) << "the next split waits for the period";
  audio_until(11050);
  EXPECT_EQ(names(dir_), std::vector<std::string>({"a.avi", "a_0.avi", "a_1.avi"}));
  rec.close();
}

// Audio whose block size changes (G.711 blocks, then AAC blocks from 840 ms) cannot go on
// in its stream: the file goes on until the next key frame (picture 30), which begins the
// next file with the new audio; no picture is lost and no file is empty.
TEST_F(RecordingTest, AudioOfAnotherBlockSizeBeginsTheNextFileAtTheNextKeyFrame) {
  const std::vector<Bytes> aac = rendertest::make_audio("aac8");
  ASSERT_FALSE(aac.empty());
  std::vector<Bytes> audio;
  for (const Bytes& f : *audio_)
    if (media::bytes::get_le32(f.data() + 4) < 840) audio.push_back(f);
  for (std::size_t k = 0; k < aac.size() && 840 + k * 128 < 2000; ++k)
    audio.push_back(with_timestamp(aac[k], static_cast<std::uint32_t>(840 + k * 128)));
  record::Recording rec(clock_.clock());
  rec.set_lfi_info("p", 0, "IV");
  ASSERT_EQ(rec.start(path("cam.avi"), 0), 0);
  std::size_t a = 0;
  for (std::size_t i = 0; i < clip_->frames.size(); ++i) {
    clock_.advance(40);
    rec.video(clip_->frames[i].data(), clip_->frames[i].size());
    for (; a < audio.size() && media::bytes::get_le32(audio[a].data() + 4) < 40 * (i + 1); ++a)
      rec.audio(audio[a].data(), audio[a].size());
  }
  rec.close();
  EXPECT_EQ(names(dir_), std::vector<std::string>({"cam.avi", "cam.lfi", "cam_0.avi", "cam_0.lfi"}));
  EXPECT_EQ(video_packets(path("cam.avi")), 30);
  EXPECT_EQ(video_packets(path("cam_0.avi")), 20);
  EXPECT_GT(fs::file_size(path("cam_0.avi")), fs::file_size(path("cam.avi")) / 3) << "the AAC audio is there";
}

// Frames that no file can take (pictures of another size that are no key frames, a stream
// without a key frame) neither begin a file nor leave one behind.
TEST_F(RecordingTest, FramesThatCannotLandLeaveNoFile) {
  record::Recording rec(clock_.clock());
  rec.set_lfi_info("p", 0, "IV");
  ASSERT_EQ(rec.start(path("cam.avi"), 0), 0);
  for (std::size_t i = 0; i < 15; ++i) {
    rec.video(clip_->frames[i].data(), clip_->frames[i].size());
    if (i == 12)
      for (std::size_t k = 1; k < 4; ++k) rec.video(small_->frames[k].data(), small_->frames[k].size());
  }
  rec.close();
  EXPECT_EQ(names(dir_), std::vector<std::string>({"cam.avi", "cam.lfi"}));
  EXPECT_EQ(video_packets(path("cam.avi")), 15);

  fs::remove_all(dir_);
  fs::create_directory(dir_);
  ASSERT_EQ(rec.start(path("none.avi"), 0), 0);
  for (std::size_t i = 1; i < 10; ++i) rec.video(clip_->frames[i].data(), clip_->frames[i].size());
  for (const Bytes& f : *audio_) rec.audio(f.data(), f.size());
  rec.close();
  EXPECT_TRUE(names(dir_).empty()) << "a recording that never saw a key frame leaves nothing";
}

// A recording begun on pictures that are no key frames, of another size than the key frame
// that follows, takes its video from that key frame: it lands under the caller's name, whole.
TEST_F(RecordingTest, ARecordingBegunBetweenKeyFramesLandsUnderTheCallersName) {
  record::Recording rec(clock_.clock());
  rec.set_lfi_info("p", 0, "IV");
  ASSERT_EQ(rec.start(path("cam.avi"), 0), 0);
  for (std::size_t k = 1; k < 4; ++k) rec.video(small_->frames[k].data(), small_->frames[k].size());
  for (std::size_t i = 0; i < 20; ++i) {
    rec.video(clip_->frames[i].data(), clip_->frames[i].size());
    const Bytes& a = (*audio_)[i % audio_->size()];
    rec.audio(a.data(), a.size());
  }
  rec.close();
  EXPECT_EQ(names(dir_), std::vector<std::string>({"cam.avi", "cam.lfi"}));
  EXPECT_EQ(video_packets(path("cam.avi")), 20);
  EXPECT_EQ(packet_kinds(path("cam.avi")).find_first_of("Kv"), packet_kinds(path("cam.avi")).find('K'));
}

// A seeded mix of what a hostile or broken stream sends (pictures of two sizes, key or not,
// audio whose block size flips, talk audio, long pauses) with a split period: every file
// left behind holds packets, and every file with video begins it with a key frame.
TEST_F(RecordingTest, AnyMixOfFramesLeavesOnlyFilesThatHoldFrames) {
  const std::vector<Bytes> aac = rendertest::make_audio("aac8");
  ASSERT_FALSE(aac.empty());
  std::mt19937 rng(2024);
  record::Recording rec(clock_.clock());
  rec.set_lfi_info("p", 0, "IV");
  ASSERT_EQ(rec.start(path("mix.avi"), 1000), 0);
  std::uint32_t ts = 0;
  std::size_t big = 0;
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t step = rng() % 10 == 0 ? 1000 + rng() % 11000 : rng() % 80;
    clock_.advance(step);
    ts += step;
    switch (rng() % 6) {
      case 0:
      case 1: {
        const Bytes f = with_timestamp(clip_->frames[big++ % clip_->frames.size()], ts);
        rec.video(f.data(), f.size());
        break;
      }
      case 2: {
        const Bytes f = with_timestamp(small_->frames[rng() % small_->frames.size()], ts);
        rec.video(f.data(), f.size());
        break;
      }
      case 3:
      case 4: {
        const Bytes f = with_timestamp(rng() % 4 ? (*audio_)[rng() % audio_->size()] : aac[rng() % aac.size()], ts);
        rec.audio(f.data(), f.size());
        break;
      }
      default: {
        const Bytes f = with_timestamp((*audio_)[rng() % audio_->size()], ts);
        rec.call_audio(f.data(), f.size());
      }
    }
  }
  rec.close();
  int avis = 0;
  for (const std::string& n : names(dir_)) {
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".avi") != 0) continue;
    ++avis;
    const std::string kinds = packet_kinds(path(n));
    EXPECT_FALSE(kinds.empty()) << n << " holds no packet";
    const std::size_t video = kinds.find_first_of("Kv");
    if (video != std::string::npos) {
      EXPECT_EQ(kinds[video], 'K') << n << " begins its video with another frame than a key frame";
    }
    EXPECT_TRUE(fs::exists(path(n.substr(0, n.size() - 4) + ".lfi"))) << n;
  }
  EXPECT_GT(avis, 3);
}

TEST_F(RecordingTest, PathRules) {
  record::Recording rec(clock_.clock());
  // 256 characters are taken, 257 refused rather than cut.
  const std::string prefix = path("");
  const std::string longest = prefix + std::string(256 - prefix.size() - 4, 'n') + ".avi";
  ASSERT_EQ(longest.size(), 256u);
  EXPECT_EQ(rec.start(longest + "x", 0), -1);
  EXPECT_EQ(rec.start(path("x.avi") + "/rec", 0), -1) << "\".avi\" in a folder's name only";
  EXPECT_EQ(rec.start(path("none/rec.avi"), 0), -1) << "the file cannot be made";
  EXPECT_EQ(rec.start(path("rec.AVI"), 0), -1);
  EXPECT_FALSE(rec.recording());
  EXPECT_TRUE(names(dir_).empty());
  ASSERT_EQ(rec.start(longest, 0), 0);
  EXPECT_EQ(rec.start(path("other.avi"), 0), 0) << "already recording: nothing changes";
  rec.video(clip_->frames[0].data(), clip_->frames[0].size());
  rec.close();
  EXPECT_EQ(names(dir_), std::vector<std::string>({longest.substr(prefix.size())}));

  // The base name is the name up to ".avi".
  ASSERT_EQ(rec.start(path("cam.avi.x"), 0), 0);
  rec.video(clip_->frames[0].data(), clip_->frames[0].size());
  for (const Bytes& f : small_->frames) rec.video(f.data(), f.size());
  rec.close();
  EXPECT_TRUE(fs::exists(path("cam.avi.x")));
  EXPECT_TRUE(fs::exists(path("cam_0.avi")));
}

TEST(LfiFile, TemplateEscapingAndCuts) {
  EXPECT_EQ(record::lfi_text({"151000000000001", "IV", 3}, 1700000000, 1700000060),
            "<lfi>\r\n\t<PUID>151000000000001</PUID>\r\n\t<ResType>IV</ResType>\r\n\t<ResIdx>3</ResIdx>\r\n"
            "\t<BeginTime>1700000000</BeginTime>\r\n\t<EndTime>1700000060</EndTime>\r\n"
            "\t<Session>test</Session>\r\n</lfi>");
  EXPECT_NE(record::lfi_text({"a&b<c>d", "I\"V'", 0}, 0, 0)
                .find("<PUID>a&amp;b&lt;c&gt;d</PUID>\r\n\t<ResType>I&quot;V&apos;</ResType>"),
            std::string::npos);
  // Seconds past 2038 are truncated to 32 bits.
  EXPECT_NE(record::lfi_text({"p", "t", 0}, 0x100000000LL + 5, 5).find("<BeginTime>5</BeginTime>"), std::string::npos);

  char t[] = "/tmp/lfi_test_XXXXXX";
  const std::string dir = mkdtemp(t);
  FakeClock clock;
  record::Recording rec(clock.clock());
  rec.snapshot_side_file(dir + "/off");
  EXPECT_FALSE(fs::exists(dir + "/off.lfi")) << "side files only once enabled";
  rec.set_lfi_info("0123456789012345678901234567890123<", -1, "IV&ALARM");
  rec.snapshot_side_file(dir + "/shot");
  EXPECT_EQ(read_text(dir + "/shot.lfi"),
            record::lfi_text({"0123456789012345678901234567890", "IV&ALAR", -1}, kWall0, kWall0));
  EXPECT_NE(read_text(dir + "/shot.lfi").find("<ResType>IV&amp;ALAR</ResType>"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
