// The shared-memory decoder client against a test decoder server (a separate process over
// libavcodec): pictures equal to FFmpeg's, the 256 slots, time-outs, an oversized frame,
// a hostile server's values, two client processes on one control block, and libBelmar.so
// in shared-memory mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "belmar_fixture.h"
#include "media_fixture.h"
#include "shm/shm_client.h"
#include "shm_fixture.h"

namespace {

using rendertest::Bytes;
using shmtest::Child;
using shmtest::ControlView;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The process id keeps names apart between test processes running at once, and the counter keeps
// them apart within one, so a test that starts a second server can take a fresh name.
std::string unique_name() {
  static std::atomic<int> n{0};
  return "shmtest_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// Built once, on first use, and shared by every test. The first test checks that it holds 10
// frames, and the rest index into that.
const rendertest::Clip& h264_clip() {
  static const rendertest::Clip c = [] {
    rendertest::ClipSpec s;
    s.codec = "h264";
    s.seconds = 0.4;
    return rendertest::make_clip(s);
  }();
  return c;
}

// The picture as packed I420, whatever its strides or chroma layout.
Bytes packed(const framedec::PictureView& p) {
  Bytes out;
  // Copies only width bytes of each luma row and skips the stride padding. For a 4x2 picture that
  // gives 8 luma bytes, then 2 U and 2 V bytes, 12 in all.
  for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.y + y * p.y_stride, p.y + y * p.y_stride + p.width);
  // In NV12, u points at one interleaved plane, so plane 0 takes the even bytes (U) and plane 1
  // the odd bytes (V) of each pair. I420 reads the separate u and v planes.
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < p.height / 2; ++y)
      for (int x = 0; x < p.width / 2; ++x)
        out.push_back(p.nv12 ? p.u[y * p.uv_stride + 2 * x + plane] : (plane ? p.v : p.u)[y * p.uv_stride + x]);
  return out;
}

int decode(framedec::FrameDecoder& d, const Bytes& frame, Bytes* picture = nullptr) {
  framedec::PictureView p;
  int producer = 0;
  std::string text;
  // The first 12 bytes of each frame are skipped, as in the client tool, so a frame must be at
  // least 12 bytes long. The picture is packed only when the call returns 0.
  const int r = d.decode(frame.data() + 12, frame.size() - 12, p, producer, text);
  if (r == 0 && picture) *picture = packed(p);
  return r;
}

class ShmTest : public ::testing::Test {
 protected:
  // The decoder is released before GlobalClose, and GlobalClose runs only if GlobalInit succeeded.
  // Tests that call TearDown themselves leave nothing for the later automatic call, since stop on
  // a stopped Child does nothing.
  void TearDown() override {
    decoder_.reset();
    if (started_) shmdec::SHM_CSVD_GlobalClose();
    server_.stop();
  }
  void serve(const std::string& mode = "normal", bool nv12 = false) {
    std::vector<std::string> args = {DECODER_SERVER, name_, mode};
    if (nv12) args.push_back("--nv12");
    ASSERT_TRUE(server_.start(args));
    ASSERT_EQ(server_.line(), "ready\n");
  }
  void client() {
    // started_ is set only after init succeeds. The second argument of Create is what later reads
    // back as the slot's HwAccel field.
    ASSERT_EQ(shmdec::SHM_CSVD_GlobalInit(name_.c_str()), 0);
    started_ = true;
    ASSERT_EQ(shmdec::SHM_CSVD_Create(decoder_, 0), 0);
  }

  std::string name_ = unique_name();
  Child server_;
  bool started_ = false;
  std::unique_ptr<framedec::FrameDecoder> decoder_;
};

TEST_F(ShmTest, FramesRoundTripAsFfmpegDecodesThem) {
  const rendertest::Clip& c = h264_clip();
  ASSERT_EQ(c.frames.size(), 10u);
  for (bool nv12 : {false, true}) {
    SCOPED_TRACE(nv12 ? "NV12" : "I420");
    serve("normal", nv12);
    client();
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      Bytes got;
      ASSERT_EQ(decode(*decoder_, c.frames[i], &got), 0) << i;
      ASSERT_EQ(got, c.pictures[i]) << "picture " << i;
    }
    // Each round ends its server and client and takes a new name, so the second server does not
    // meet the first's objects.
    TearDown();
    started_ = false;
    name_ = unique_name();
  }
}

TEST_F(ShmTest, EachSlotIsClaimedOnce) {
  serve("silent");
  ASSERT_EQ(shmdec::SHM_CSVD_GlobalInit(name_.c_str()), 0);
  started_ = true;
  std::vector<std::unique_ptr<framedec::FrameDecoder>> all(256);
  // All 256 are claimed with HwAccel 1. The checks on slots 5 and 100 below rely on the i-th
  // Create taking slot i.
  for (auto& d : all) ASSERT_EQ(shmdec::SHM_CSVD_Create(d, 1), 0);
  std::unique_ptr<framedec::FrameDecoder> extra;
  EXPECT_EQ(shmdec::SHM_CSVD_Create(extra, 0), -204);
  all[100].reset();  // released: claimed again
  // The new decoder takes the freed slot 100 with HwAccel 0, so slot 100 reads 0 while slot 5
  // still reads 1.
  EXPECT_EQ(shmdec::SHM_CSVD_Create(extra, 0), 0);
  ControlView view(name_);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.i32(5, shmdec::kSlotHwAccel), 1);
  EXPECT_EQ(view.i32(100, shmdec::kSlotHwAccel), 0);
}

TEST_F(ShmTest, SilentServerGivesMinus205AfterTwoSeconds) {
  serve("silent");
  client();
  // Fetching the frame first keeps the one-time clip encoding out of the measured wait.
  const Bytes& frame = h264_clip().frames[0];  // encoded before the clock starts
  const auto t0 = Clock::now();
  EXPECT_EQ(decode(*decoder_, frame), -205);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(2000));
  // A loaded machine may wake the client late, but not by a whole extra time-out.
  EXPECT_LT(waited, milliseconds(3900));
}

TEST_F(ShmTest, BusyServerAndAMappingNeverMade) {
  serve("busy");
  client();
  const auto t0 = Clock::now();
  EXPECT_EQ(decode(*decoder_, h264_clip().frames[0]), -208) << "no answer within 2 s";
  EXPECT_GE(Clock::now() - t0, milliseconds(2000));
  // No wait is asserted here: the client answers -208 because the earlier request is still
  // outstanding.
  EXPECT_EQ(decode(*decoder_, h264_clip().frames[1]), -208) << "still busy with the last one";
  TearDown();
  started_ = false;
  name_ = unique_name();
  serve("name-only");
  client();
  // The name-only server names a data mapping it never creates, so the decode fails with -200.
  EXPECT_EQ(decode(*decoder_, h264_clip().frames[0]), -200) << "named but never made";
}

TEST_F(ShmTest, OversizedFrameLeavesTheCountersAlone) {
  serve("small");
  client();
  const Bytes& key = h264_clip().frames[0];
  // The payload after the 12-byte header must exceed 1024 bytes for the small server to refuse it.
  ASSERT_GT(key.size(), 1024u + 12);
  ControlView view(name_);
  ASSERT_TRUE(view.ok());
  // The first decode names the mapping; the counters then stand still.
  EXPECT_EQ(decode(*decoder_, key), -209);
  // The counters are read from slot 0 because this test's only client holds that slot.
  const std::int32_t client_count = view.i32(0, shmdec::kSlotClientCount);
  const std::int32_t server_count = view.i32(0, shmdec::kSlotServerCount);
  EXPECT_EQ(decode(*decoder_, key), -209);
  EXPECT_EQ(view.i32(0, shmdec::kSlotClientCount), client_count);
  EXPECT_EQ(view.i32(0, shmdec::kSlotServerCount), server_count);
  // Seen after the refused frames, a client count of -1 shows that an oversized frame never
  // advances the counter.
  EXPECT_EQ(client_count, -1) << "nothing was ever sent";
}

TEST_F(ShmTest, HostileServerValuesAreRefused) {
  const struct {
    const char* mode;
    int code;
  } cases[] = {
      {"name-unterminated", -207}, {"name-slash", -207},   {"size-small", -207},   {"size-huge", -207},
      {"size-lie", -207},          {"input-offset", -209}, {"plane-offset", -207}, {"stride", -207},
      {"picture-size", -207},      {"format", -207},
  };
  for (const auto& c : cases) {
    serve(c.mode);
    client();
    EXPECT_EQ(decode(*decoder_, h264_clip().frames[0]), c.code) << c.mode;
    TearDown();
    started_ = false;
    name_ = unique_name();
  }
}

// Objects that others can read or write are not used: a control block of ours left open
// to its group or to all, and a data mapping a server made readable by all.
TEST_F(ShmTest, ObjectsOpenToOthersAreRefused) {
  const struct {
    mode_t mode;
    int code;
  } blocks[] = {
      {0600, 0},    {0644, -201}, {0640, -201}, {0620, -201}, {0660, -201},
      {0604, -201}, {0602, -201}, {0606, -201},
  };
  for (const auto& b : blocks) {
    const std::string ctl = std::string(shmdec::kObjectPrefix) + name_ + shmdec::kControlSuffix;
    // The object is created as 0600 and then changed with fchmod, because the umask could alter a
    // mode passed at creation. The file is sized to kControlSize so that only its permissions
    // differ between cases.
    const int fd = shm_open(ctl.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, b.mode), 0);
    ASSERT_EQ(ftruncate(fd, shmdec::kControlSize), 0);
    close(fd);
    const int r = shmdec::SHM_CSVD_GlobalInit(name_.c_str());
    EXPECT_EQ(r, b.code) << std::oct << b.mode;
    if (r == 0) shmdec::SHM_CSVD_GlobalClose();
    shm_unlink(ctl.c_str());
    name_ = unique_name();
  }

  serve("data-open");
  client();
  EXPECT_EQ(decode(*decoder_, h264_clip().frames[0]), -207);
}

// A decoder server run by another user made the control block: this process does not hand
// its frames to it, and says why in its debug log.
TEST_F(ShmTest, ABlockAnotherUserMadeIsRefused) {
  // Switching to user 65534 needs root and setpriv, so the test is skipped without either.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the decoder server as user nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux) to run as user nobody";
  char t[] = "/tmp/shm_debug_XXXXXX";
  const std::string debug = mkdtemp(t);
  // Set before GlobalInit so that the client's debug log goes to this directory. It is removed
  // again before the log is read.
  setenv("BELMAR_DEBUG_DIR", debug.c_str(), 1);
  ASSERT_TRUE(
      server_.start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DECODER_SERVER, name_}));
  ASSERT_EQ(server_.line(), "ready\n");
  EXPECT_EQ(shmdec::SHM_CSVD_GlobalInit(name_.c_str()), -201);
  unsetenv("BELMAR_DEBUG_DIR");
  std::ifstream in(debug + "/CSVD_dbg.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("_Ctl: owned by another user"), std::string::npos) << text;
  EXPECT_NE(text.find("SHM_CSVD_GlobalInit: -201"), std::string::npos) << text;
  std::filesystem::remove_all(debug);
}

TEST_F(ShmTest, TwoClientProcessesShareOneControlBlock) {
  // This process makes the block; the server and another client open it as it is.
  client();
  serve();
  Bytes first;
  ASSERT_EQ(decode(*decoder_, h264_clip().frames[0], &first), 0);
  char t[] = "/tmp/shm_frames_XXXXXX";
  const int fd = mkstemp(t);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::FILE* f = std::fopen(t, "wb");
    for (const Bytes& b : h264_clip().frames) {
      const std::uint32_t n = static_cast<std::uint32_t>(b.size());
      // Each frame is written as a little-endian 4-byte length followed by its bytes. For example,
      // 300 bytes gives 2C 01 00 00.
      const std::uint8_t len[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
      std::fwrite(len, 1, 4, f);
      std::fwrite(b.data(), 1, b.size(), f);
    }
    std::fclose(f);
  }
  Child other;
  ASSERT_TRUE(other.start({SHM_CLIENT_TOOL, name_, t}));
  EXPECT_EQ(other.line(), "decoded 10 of 10\n");
  ControlView view(name_);
  EXPECT_TRUE(view.in_use(0)) << "ours, kept through the other's start";
  EXPECT_TRUE(view.in_use(1)) << "the other's";
  // Equal counters in slot 0 show that every request this slot sent has been answered.
  EXPECT_EQ(view.i32(0, shmdec::kSlotClientCount), view.i32(0, shmdec::kSlotServerCount));
  // Our slot still decodes (the decoder of the slot goes on from our key frame).
  Bytes next;
  // Frame 1 depends on the key frame decoded earlier in slot 0, so a matching picture shows the
  // other client did not disturb this slot's decoder.
  ASSERT_EQ(decode(*decoder_, h264_clip().frames[1], &next), 0);
  EXPECT_EQ(next, h264_clip().pictures[1]);
  // Closing its input ends the tool's read loop. finish waits for it to exit, so the slot has been
  // released before it is checked.
  other.finish();
  EXPECT_FALSE(view.in_use(1)) << "released when the other ends";
  std::filesystem::remove(t);
}

class ShmBelmar : public ShmTest {};

TEST_F(ShmBelmar, BelmarDecodesThroughTheServerAndRefusesA257thInstance) {
  serve();
  char t[] = "/tmp/belmar_shm_XXXXXX";
  const std::string dir = mkdtemp(t);
  ASSERT_EQ(Belmar_Startup2(dir.c_str(), name_.c_str()), 0);
  hBelmar h = nullptr;
  ASSERT_EQ(Belmar_Open(&h), 0);
  belmartest::Pictures pics;
  Belmar_SetPlayMode(h, 0);
  Belmar_SetVideoCallBack(h, &belmartest::Pictures::callback, &pics, BELMAR_VIDEO_I420);
  for (const Bytes& f : h264_clip().frames)
    while (Belmar_PumpVideoFrame(h, f.data(), static_cast<int>(f.size())) == 1)
      std::this_thread::sleep_for(milliseconds(1));
  const auto got = pics.wait(10);
  // A result of -1 means that all 10 pictures matched the reference pictures.
  EXPECT_EQ(belmartest::first_mismatch(got, h264_clip().pictures), -1);

  // Every other slot taken by a client of our own: the next instance has none.
  ASSERT_EQ(shmdec::SHM_CSVD_GlobalInit(name_.c_str()), 0);
  started_ = true;
  // Together with the one slot Belmar_Open took, these 255 fill all 256.
  std::vector<std::unique_ptr<framedec::FrameDecoder>> rest(255);
  for (auto& d : rest) ASSERT_EQ(shmdec::SHM_CSVD_Create(d, 0), 0);
  hBelmar h2 = nullptr;
  // With no slot free, Belmar_Open fails with -6 and leaves the handle null.
  EXPECT_EQ(Belmar_Open(&h2), -6);
  EXPECT_EQ(h2, nullptr);
  // The extra decoders are released before Belmar shuts down; GlobalClose follows later in
  // TearDown because started_ is set.
  rest.clear();
  Belmar_Close(h);
  Belmar_Cleanup();
  std::filesystem::remove_all(dir);
}

}  // namespace
