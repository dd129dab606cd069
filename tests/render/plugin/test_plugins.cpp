// Decoder plug-ins: the loader's codes on its own, then libBelmar.so decoding producer-12
// frames through a stub OEM_VD.so over libavcodec, reloading it on a new producer or size,
// NV12 pictures, the decoder service's absence and untrusted plug-ins.
#include <gtest/gtest.h>

#include "belmar_fixture.h"
#include "media/bytes.h"
#include "plugin/csvd.h"
#include "plugin_dir.h"

namespace {

using belmartest::Bytes;
using belmartest::first_mismatch;
using belmartest::Pictures;
using plugintest::PluginDir;
using std::chrono::milliseconds;

rendertest::Clip clip(const char* codec, int producer, int w = 320, int h = 240, double seconds = 0.4) {
  rendertest::ClipSpec s;
  s.codec = codec;
  s.width = w;
  s.height = h;
  s.seconds = seconds;
  rendertest::Clip c = rendertest::make_clip(s);
  // Every frame of the clip gets the producer number as a little-endian 16-bit value at byte 16,
  // which picks the plug-in folder: producer 12 loads P00012_Test, and producer 77, with no
  // folder, gives -102 below.
  for (Bytes& f : c.frames) media::bytes::put_le16(f.data() + 16, static_cast<std::uint16_t>(producer));
  return c;
}

// The frame from offset 12, as the loader is given it.
int decode(csvd::Csvd& d, const Bytes& frame) {
  framedec::PictureView p;
  int producer = 0;
  std::string text;
  // The loader sees each frame without its first 12 bytes. Only a 0 result is followed by
  // unlock(); failure codes come back without it.
  const int r = d.decode(frame.data() + 12, frame.size() - 12, p, producer, text);
  if (r == 0) d.unlock();
  return r;
}

Bytes with_payload(const Bytes& frame, const std::string& payload) {
  // Keeps the 40-byte head and puts the payload where the access unit was. An empty payload is the
  // -105 "no access unit" case, while "THROW" and "FAIL" reach the stub plug-in as its input.
  Bytes out(frame.begin(), frame.begin() + 40);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The frame is taken by value, so the clip's own frame stays as it was. For example,
// with_head(frame, 12, 4000) keeps producer 12 but writes 4000 into the field at byte 12, which
// the plug-in refuses at creation (-104).
Bytes with_head(Bytes frame, int producer, int width) {
  media::bytes::put_le16(frame.data() + 16, static_cast<std::uint16_t>(producer));
  media::bytes::put_le16(frame.data() + 12, static_cast<std::uint16_t>(width));
  return frame;
}

TEST(PluginLoader, Codes) {
  PluginDir dir;
  dir.add_service();
  dir.add_plugin("P00012_Test");
  // This folder's library comes from the stub built without the unlock entry point, which gives
  // -103 for producer 14.
  dir.add("P00014_NoEntry", STUB_OEM_VD_NO_UNLOCK, "OEM_VD.so");
  const std::string open = dir.add_plugin("P00016_Open");
  // A plug-in writable by others (0777) is refused as if its folder were absent (-102).
  chmod(open.c_str(), 0777);
  const std::string shared = dir.add_plugin("P00017_Shared");
  // Group write on the folder (0775) is refused in the same way.
  chmod(std::filesystem::path(shared).parent_path().c_str(), 0775);
  const std::string link = dir.add_plugin("P00018_Link");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(STUB_OEM_VD, link);  // the real file, but through a link
  ASSERT_EQ(csvd::CSVD_GlobalInit(dir.path().c_str()), 0);
  const rendertest::Clip c = clip("h264", 12);
  ASSERT_FALSE(c.frames.empty());
  csvd::Csvd d(0);
  // The first successful decode loads the producer-12 plug-in that every case below starts from.
  ASSERT_EQ(decode(d, c.frames[0]), 0);

  const struct {
    const char* what;
    Bytes frame;
    int code;
  } cases[] = {
      {"no folder for the producer", with_head(c.frames[0], 77, 320), -102},
      {"an entry point missing", with_head(c.frames[0], 14, 320), -103},
      {"the plug-in refuses to be created", with_head(c.frames[0], 12, 4000), -104},
      {"no access unit after the head", Bytes(c.frames[0].begin(), c.frames[0].begin() + 40), -105},
      {"the plug-in throws", with_payload(c.frames[0], "THROW"), -105},
      {"the plug-in's own failure", with_payload(c.frames[0], "FAIL"), -42},
      {"a plug-in writable by others", with_head(c.frames[0], 16, 320), -102},
      {"a folder writable by its group", with_head(c.frames[0], 17, 320), -102},
      {"a plug-in that is a link", with_head(c.frames[0], 18, 320), -102},
  };
  for (const auto& k : cases) {
    // Each case starts from the producer-12 plug-in loaded.
    ASSERT_EQ(decode(d, c.frames[0]), 0) << k.what;
    // A failing frame may unload or replace the plug-in, so the next iteration's decode must load
    // producer 12 again.
    EXPECT_EQ(decode(d, k.frame), k.code) << k.what;
  }
  EXPECT_EQ(decode(d, c.frames[0]), 0) << "the next frame loads again";
  // With producer 12 loaded, a direct load_plugin returns -200 rather than loading a second copy.
  EXPECT_EQ(d.load_plugin(12, 320, 240), -200) << "loaded already";
  d.unload();
  csvd::CSVD_GlobalClose();
  std::filesystem::remove_all(dir.root());
  // CSVD_GlobalInit checks its directory: once the directory is removed it gives -1.
  ASSERT_EQ(csvd::CSVD_GlobalInit(dir.path().c_str()), -1) << "the directory is gone";
}

TEST(PluginLoader, ListingThatFails) {
  PluginDir dir;
  dir.add_service();
  ASSERT_EQ(csvd::CSVD_GlobalInit(dir.path().c_str()), 0);
  // The directory moved away and a file in its place: nothing to list.
  const std::string moved = dir.root() + ".moved";
  std::filesystem::rename(dir.root(), moved);
  // A plain file now sits under the directory's name, so listing plug-ins fails and the decode
  // gives -101.
  std::ofstream(dir.root()).put('x');
  csvd::Csvd d(0);
  const rendertest::Clip c = clip("h264", 12);
  EXPECT_EQ(decode(d, c.frames[0]), -101);
  // The directory is put back under its name before CSVD_GlobalClose, undoing the move.
  std::filesystem::remove(dir.root());
  std::filesystem::rename(moved, dir.root());
  csvd::CSVD_GlobalClose();
}

class PluginBelmar : public ::testing::Test {
 protected:
  void TearDown() override {
    // The handle is closed before Belmar_Cleanup, and Cleanup runs only when Startup succeeded.
    if (h_) Belmar_Close(h_);
    if (started_) Belmar_Cleanup();
  }
  void start() {
    // An ASSERT failing here returns from start() only; the test continues with h_ possibly null,
    // and TearDown copes with that.
    ASSERT_EQ(Belmar_Startup(dir_.path().c_str()), 0);
    started_ = true;
    ASSERT_EQ(Belmar_Open(&h_), 0);
    Belmar_SetPlayMode(h_, 0);
    Belmar_SetVideoCallBack(h_, &Pictures::callback, &pics_, BELMAR_VIDEO_I420);
  }
  void pump(const std::vector<Bytes>& frames) {
    // A result of 1 means the frame was not taken yet, so the same frame is retried every
    // millisecond until it goes in.
    for (const Bytes& f : frames)
      while (Belmar_PumpVideoFrame(h_, f.data(), static_cast<int>(f.size())) == 1)
        std::this_thread::sleep_for(milliseconds(1));
  }

  PluginDir dir_;
  Pictures pics_;
  hBelmar h_ = nullptr;
  bool started_ = false;
};

TEST_F(PluginBelmar, Producer12DecodesLikeFfmpegAndReloadsOnChanges) {
  dir_.add_service();
  dir_.add_plugin("P00012_Test");
  dir_.add_plugin("p00013_Other");
  start();
  const rendertest::Clip a = clip("h264", 12);
  const rendertest::Clip b = clip("h265", 13);
  const rendertest::Clip c = clip("h264", 13, 160, 120);
  std::vector<Bytes> frames = a.frames;
  std::vector<Bytes> want = a.pictures;
  for (const rendertest::Clip* k : {&b, &c}) {
    // Timestamps go on from the clip before.
    for (std::size_t i = 0; i < k->frames.size(); ++i) {
      Bytes f = k->frames[i];
      // Timestamps at byte 4 continue 40 ms per frame already queued; with 10 frames before it,
      // the next frame gets 400.
      media::bytes::put_le32(f.data() + 4, static_cast<std::uint32_t>(40 * frames.size()));
      frames.push_back(std::move(f));
      want.push_back(k->pictures[i]);
    }
  }
  pump(frames);
  const auto got = pics_.wait(frames.size());
  ASSERT_EQ(got.size(), frames.size());
  EXPECT_EQ(first_mismatch(got, want), -1) << "pictures as FFmpeg decodes them";
  const std::string log = dir_.log();
  const std::string p12 = "create " + dir_.root() + "/P00012_Test/ 320 240 0\n";
  // Producer 13 is first created at 320×240 by the h265 clip b; clip c's 160×120 then forces a
  // delete and a new create.
  const std::string p13 = "create " + dir_.root() + "/p00013_Other/ 320 240 0\n";
  const std::string small = "create " + dir_.root() + "/p00013_Other/ 160 120 0\n";
  // Offset 0 means the decoder service in P00001_VY was started before anything else was logged.
  EXPECT_EQ(log.find("tzc init " + dir_.root() + "/P00001_VY/\n"), 0u) << log;
  // Each change of producer or picture size deletes the plug-in before creating the next, in this
  // order.
  EXPECT_NE(log.find(p12 + "delete\n" + p13 + "delete\n" + small), std::string::npos) << log;
}

TEST_F(PluginBelmar, Nv12PicturesWithHardwareAcceleration) {
  dir_.add_service(true);
  dir_.add_plugin("P00012_Test");
  start();
  ASSERT_EQ(Belmar_EnableHA(h_, 1), 0);
  const rendertest::Clip a = clip("h265", 12);
  pump(a.frames);
  const auto got = pics_.wait(a.frames.size());
  EXPECT_EQ(first_mismatch(got, a.pictures), -1) << "NV12 chroma split into U and V";
  // The last value in the create line is 1 once hardware acceleration is enabled.
  EXPECT_NE(dir_.log().find("P00012_Test/ 320 240 1\n"), std::string::npos) << dir_.log();
  EXPECT_NE(dir_.log().find("vynvd init"), std::string::npos) << "the GPU library is started when present";
}

TEST_F(PluginBelmar, Nv12PicturesReachAPlanesCallbackAsI420) {
  dir_.add_service(true);
  dir_.add_plugin("P00012_Test");
  start();
  ASSERT_EQ(Belmar_EnableHA(h_, 1), 0);
  // This replaces the I420 callback set in start(), so pictures arrive as separate planes.
  Belmar_SetVideoCallBack(h_, &Pictures::planes_callback, &pics_, BELMAR_VIDEO_I420_PLANES);
  const rendertest::Clip a = clip("h265", 12);
  pump(a.frames);
  const auto got = pics_.wait(a.frames.size());
  EXPECT_EQ(first_mismatch(got, a.pictures), -1) << "the NV12 chroma split into U and V planes";
}

TEST_F(PluginBelmar, StartupNeedsATrustedDecoderService) {
  char t[] = "/tmp/belmar_debug_XXXXXX";
  const std::string debug = mkdtemp(t);
  setenv("BELMAR_DEBUG_DIR", debug.c_str(), 1);
  dir_.add_plugin("P00012_Test");
  EXPECT_EQ(Belmar_Startup(dir_.path().c_str()), -6) << "no tz_common.so";
  const std::string service = dir_.add("P00001_VY", STUB_TZ_COMMON, "tz_common.so");
  // A service library writable by others (0757) makes Startup fail with -6, the same as a missing
  // one.
  chmod(service.c_str(), 0757);
  EXPECT_EQ(Belmar_Startup(dir_.path().c_str()), -6) << "tz_common.so writable by others";
  chmod(service.c_str(), 0755);
  // The stub's TZC_GlobalInit returns 3 while "refuse" exists; the debug log records this as "rv:
  // 3".
  std::ofstream(dir_.root() + "/P00001_VY/refuse").put('x');
  EXPECT_EQ(Belmar_Startup(dir_.path().c_str()), -6) << "TZC_GlobalInit fails";
  std::filesystem::remove(dir_.root() + "/P00001_VY/refuse");
  ASSERT_EQ(Belmar_Startup(dir_.path().c_str()), 0);
  Belmar_Cleanup();
  unsetenv("BELMAR_DEBUG_DIR");
  std::ifstream in(debug + "/CSVD_dbg.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(": CSVD_GlobalInit failed 1, Path: "), std::string::npos) << text;
  EXPECT_NE(text.find(": TZC_GlobalInit, rv: 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": TZC_GlobalInit, rv: 0\n"), std::string::npos) << text;
  // This service folder was made with add() and has no GPU library, so the debug log records its
  // failed load.
  EXPECT_NE(text.find(": VYNVD Load Failed: "), std::string::npos) << text;
  std::filesystem::remove_all(debug);
}

TEST_F(PluginBelmar, UntrustedPluginDecodesNothing) {
  dir_.add_service();
  const std::string plugin = dir_.add_plugin("P00012_Test");
  chmod(plugin.c_str(), 0777);
  start();
  testing::internal::CaptureStdout();
  const rendertest::Clip a = clip("h264", 12);
  pump(a.frames);
  std::uint32_t ts = 0;
  // Waits up to about 3 s for the played timestamp to reach 360, the last frame's timestamp when
  // 10 frames are 40 ms apart.
  for (int i = 0; i < 3000 && !(Belmar_GetLatestPlayVideoTimeStamp(h_, &ts) == 0 && ts == 360); ++i)
    std::this_thread::sleep_for(milliseconds(1));
  // Closing here before reading the captured stdout, and clearing h_ so TearDown does not close
  // the handle a second time.
  Belmar_Close(h_);
  h_ = nullptr;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pics_.count(), 0u);
  EXPECT_NE(out.find("CSVD refused " + plugin), std::string::npos) << out;
  EXPECT_NE(out.find("CSVD_DecFrm failed."), std::string::npos);
  // No "create" in the stub log shows the refused plug-in was never loaded.
  EXPECT_EQ(dir_.log().find("create"), std::string::npos) << "never loaded";
}

}  // namespace
