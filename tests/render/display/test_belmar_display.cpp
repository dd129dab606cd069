// Video in a window through libBelmar.so, under an Xvfb of the test's own: the window read
// back with x11grab against FFmpeg's picture scaled the same way, on the YUV and the RGB
// roads; aspect fit, rotation, the draw callback, monitors, a window set twice, a window
// destroyed under the library.
#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "belmar_fixture.h"
#include "plugin_dir.h"
#include "xvfb_fixture.h"

// SDL's video start asks D-Bus for a session bus, which these machines do not have; the
// library behind it keeps what that attempt allocated for the process's life.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this string at start-up; each line names a leak pattern, and matching on
  // the D-Bus library keeps its process-lifetime allocations out of the report at exit.
  return "leak:libdbus-1.so\n";
}

namespace {

using belmartest::Bytes;
using belmartest::Pictures;
using std::chrono::milliseconds;
using xvfbtest::Xvfb;

// The Xvfb screen, every window made here and every grab share this size, so a grab from 0,0 at
// kWinW x kWinH covers the whole screen.
constexpr int kWinW = 1280;
constexpr int kWinH = 720;

// At the default 0.4 s the first test expects 10 frames, so the clip runs at 25 frames a second;
// the 0.8 s clip below must therefore have more than the 8 frames pumped before its window is
// destroyed.
rendertest::Clip bars(int w, int h, double seconds = 0.4) {
  rendertest::ClipSpec s;
  s.codec = "h264";
  s.width = w;
  s.height = h;
  s.seconds = seconds;
  s.source = "smptebars";
  return rendertest::make_clip(s);
}

// Reads the three bytes of one RGB pixel starting at byte offset at; below 12 on each channel
// still counts as black, which leaves room for noise from scaling and YUV conversion.
bool black(const Bytes& rgb, std::size_t at) { return rgb[at] < 12 && rgb[at + 1] < 12 && rgb[at + 2] < 12; }

class DisplayTest : public belmartest::BelmarTest {
 protected:
  void SetUp() override {
    // The X server starts before the base fixture's set-up, so anything that set-up does already
    // finds a display.
    ASSERT_TRUE(x_.start(kWinW, kWinH));
    BelmarTest::SetUp();
  }
  // Pumps the clip and waits until its last picture is on the screen.
  void show(hBelmar h, const rendertest::Clip& clip) {
    // A local collector, separate from pics_, so each call to show counts only its own pictures.
    Pictures pics;
    Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
    // A return of 1 from the pump is taken as "not accepted yet", and the same frame is offered
    // again every millisecond until it is taken, so no frame is dropped.
    for (const Bytes& f : clip.frames)
      while (Belmar_PumpVideoFrame(h, f.data(), static_cast<int>(f.size())) == 1)
        std::this_thread::sleep_for(milliseconds(1));
    // The wait must return one picture per pumped frame, which proves every frame was decoded
    // before the screen is read.
    ASSERT_EQ(pics.wait(clip.frames.size()).size(), clip.frames.size());
    // The callback is removed before pics goes out of scope, so the library is not left holding a
    // pointer to a dead local.
    Belmar_SetVideoCallBack(h, nullptr, nullptr, BELMAR_VIDEO_I420);
    // The window is drawn right after the callback, under the display lock.
    std::this_thread::sleep_for(milliseconds(300));
  }
  Bytes screen() { return x_.grab(0, 0, kWinW, kWinH); }

  Xvfb x_;
  // A fixture member rather than a local, so it is still alive through TearDown if the handle
  // still has the callback set then.
  Pictures pics_;
};

TEST_F(DisplayTest, BarsOnTheYuvAndTheRgbRoads) {
  const rendertest::Clip clip = bars(640, 480);
  ASSERT_EQ(clip.frames.size(), 10u);
  // 640 x 480 is wider than tall: the whole window, no bands.
  const Bytes want = xvfbtest::i420_to_rgb(clip.pictures.back(), 640, 480, kWinW, kWinH);
  // 1 selects the YUV road and 0 the RGB road; a fresh handle is opened for each road, and the
  // mode is set before the window is given.
  for (int ddraw : {1, 0}) {
    SCOPED_TRACE(ddraw ? "YUV road" : "RGB road");
    const Window w = x_.make_window(kWinW, kWinH);
    hBelmar h = nullptr;
    ASSERT_EQ(Belmar_Open(&h), 0);
    EXPECT_EQ(Belmar_SetDDraw(h, ddraw), 0);
    ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
    Belmar_SetPlayMode(h, 0);
    show(h, clip);
    const Bytes got = screen();
    // PSNR compares the grabbed window with FFmpeg's scaled picture; 30 dB is the pass mark used
    // throughout these tests.
    const double db = xvfbtest::psnr(got, want);
    std::printf("%s road: %.2f dB\n", ddraw ? "YUV" : "RGB", db);
    EXPECT_GE(db, 30.0);
    // The handle is closed before its window is destroyed, so the library never draws into a
    // window that is gone.
    Belmar_Close(h);
    XDestroyWindow(x_.display(), w);
  }
}

TEST_F(DisplayTest, PortraitPictureIsFittedBetweenBlackBands) {
  const rendertest::Clip clip = bars(720, 1280);
  ASSERT_FALSE(clip.frames.empty());
  const Window w = x_.make_window(kWinW, kWinH);
  hBelmar h = open();
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  Belmar_SetPlayMode(h, 0);
  show(h, clip);
  const Bytes got = screen();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWinW) * kWinH * 3);
  // Drawn from x 437 to 842; the bars' top rows are coloured from edge to edge.
  for (int y = 0; y < kWinH; ++y) {
    // Columns 436 and 843 are the first pixels outside the 406-pixel band that starts at 437, so
    // they test its edges exactly.
    for (int x : {0, 200, 436, 843, 1000, 1279})
      ASSERT_TRUE(black(got, (static_cast<std::size_t>(y) * kWinW + x) * 3)) << "band at " << x << "," << y;
  }
  // Only the upper half of the rows is checked for colour, because that is where the bars fill the
  // picture from edge to edge.
  for (int y = 0; y < kWinH / 2; ++y) {
    for (int x : {437, 600, 842})
      ASSERT_FALSE(black(got, (static_cast<std::size_t>(y) * kWinW + x) * 3)) << "picture at " << x << "," << y;
  }
  // The expectation is scaled straight to the drawn size, 406 x 720, and compared with the same
  // strip cut from the grab.
  const Bytes want = xvfbtest::i420_to_rgb(clip.pictures.back(), 720, 1280, 406, 720);
  EXPECT_GE(xvfbtest::psnr(xvfbtest::crop(got, kWinW, 437, 0, 406, 720), want), 30.0);
}

TEST_F(DisplayTest, RotationShowsLandscapeAsPortrait) {
  const rendertest::Clip clip = bars(640, 480);
  const Window w = x_.make_window(kWinW, kWinH);
  hBelmar h = open();
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  Belmar_SetRotateMode(h, 1);
  Belmar_SetPlayMode(h, 0);
  show(h, clip);
  const Bytes got = screen();
  // 480 x 640 turned, fitted: 540 wide from x 370, as the rule rounds.
  for (int y = 0; y < kWinH; y += 7)
    for (int x : {0, 369, 911, 1279})
      ASSERT_TRUE(black(got, (static_cast<std::size_t>(y) * kWinW + x) * 3)) << x << "," << y;
  const Bytes upright = xvfbtest::i420_to_rgb(clip.pictures.back(), 640, 480, 640, 480);
  // The upright frame is turned clockwise to 480 x 640, then scaled to the 541 x 720 strip that is
  // cropped from the screen.
  const Bytes want = xvfbtest::scale_rgb(xvfbtest::turn_clockwise(upright, 640, 480), 480, 640, 541, 720);
  const double db = xvfbtest::psnr(xvfbtest::crop(got, kWinW, 370, 0, 541, 720), want);
  std::printf("turned: %.2f dB\n", db);
  EXPECT_GE(db, 30.0);
}

struct Marks {
  // The fields are atomic, so values the callback stores can be read from the test thread.
  std::atomic<int> width{0}, height{0}, dst_w{0}, dst_h{0}, calls{0};
  // Only the surface and the destination size are used; the surface pixels are written as three
  // bytes a pixel, with rows pitch bytes apart.
  static void draw(void* user, void* surface, int, int, int, int, int, int, int dw, int dh) {
    auto* self = static_cast<Marks*>(user);
    auto* s = static_cast<BelmarDrawSurface*>(surface);
    self->width = s->width;
    self->height = s->height;
    self->dst_w = dw;
    self->dst_h = dh;
    ++self->calls;
    // A white square over picture pixels 20..59.
    for (int y = 20; y < 60; ++y)
      std::memset(static_cast<std::uint8_t*>(s->pixels) + y * s->pitch + 20 * 3, 255, 40 * 3);
  }
};

TEST_F(DisplayTest, MarksOfTheDrawCallbackAppear) {
  const rendertest::Clip clip = bars(640, 480);
  const Window w = x_.make_window(kWinW, kWinH);
  hBelmar h = open();
  Marks marks;
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  Belmar_SetDisplayCallBack(h, &Marks::draw, &marks);
  Belmar_SetPlayMode(h, 0);
  show(h, clip);
  const Bytes got = screen();
  // One draw call is expected per frame, 10 for this clip, and the surface keeps the picture's own
  // 640 x 480 size.
  EXPECT_EQ(marks.calls, 10);
  EXPECT_EQ(marks.width, 640);
  EXPECT_EQ(marks.height, 480);
  EXPECT_EQ(marks.dst_w, kWinW);
  EXPECT_EQ(marks.dst_h, kWinH);
  // Picture 20..59 is window 40..119 across and 30..89 down.
  for (int y = 32; y < 88; y += 5)
    for (int x = 42; x < 118; x += 5) {
      const std::size_t at = (static_cast<std::size_t>(y) * kWinW + x) * 3;
      ASSERT_TRUE(got[at] > 240 && got[at + 1] > 240 && got[at + 2] > 240) << x << "," << y;
    }
}

TEST_F(DisplayTest, MonitorsAndTheSameWindowTwice) {
  char t[] = "/tmp/belmar_debug_XXXXXX";
  // mkdtemp replaces the X's in t in place and returns t.
  const std::string dir = mkdtemp(t);
  // Set before open(), so the handle writes its log into the new directory.
  setenv("BELMAR_DEBUG_DIR", dir.c_str(), 1);
  const Window w = x_.make_window(kWinW, kWinH);
  hBelmar h = open();
  // Monitor 33 is refused with -6, while monitor 0 is accepted.
  EXPECT_EQ(Belmar_SetMonitor(h, 33, 0, 0), -6);
  EXPECT_EQ(Belmar_SetMonitor(h, 0, 0, 0), 0);
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  // Setting the same window a second time must succeed.
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  // An id that no window has must be refused with -1.
  EXPECT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(0x7fff0001)), -1) << "no such window";
  Belmar_Close(h);
  // The handle is already closed here, so the fixture's h_ is cleared and no longer names it.
  h_ = nullptr;
  // Unset so that no later test writes into this directory.
  unsetenv("BELMAR_DEBUG_DIR");
  std::vector<std::string> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir)) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(logs[0].c_str(), &st), 0);
  // The log must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(logs[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // Each search restarts one character past the last match, so overlapping matches would also be
    // counted.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // One SetWindow entry is expected per call, three in all, but InitDDrawYUV only twice: the
  // repeated window adds no second set-up, while the bad id still tries one.
  EXPECT_EQ(count("=: Displayer_SetWindow.\n"), 3u);
  EXPECT_EQ(count("=: InitDDrawYUV.\n"), 2u) << "made for the window once, then tried for the bad one:\n" << text;
  EXPECT_EQ(count("=: Displayer_Close.\n"), 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(DisplayTest, DestroyedWindowFailsItsPicturesOnly) {
  const rendertest::Clip clip = bars(640, 480, 0.8);
  const Window w = x_.make_window(kWinW, kWinH);
  hBelmar h = open();
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  Belmar_SetPlayMode(h, 0);
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics_, BELMAR_VIDEO_I420);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    // The window is destroyed before frame 8 is pumped; XSync waits until the server has processed
    // that, so frames 8 onward meet a window that is already gone.
    if (i == 8) {
      XDestroyWindow(x_.display(), w);
      XSync(x_.display(), False);
    }
    while (Belmar_PumpVideoFrame(h, clip.frames[i].data(), static_cast<int>(clip.frames[i].size())) == 1)
      std::this_thread::sleep_for(milliseconds(1));
  }
  // Decoding and callbacks must go on for every frame even after the window has been destroyed.
  EXPECT_EQ(pics_.wait(clip.frames.size()).size(), clip.frames.size()) << "callbacks go on";
  // Another window takes over.
  const Window w2 = x_.make_window(kWinW, kWinH);
  EXPECT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w2)), 0);
  // With refresh enabled, Belmar_Refresh draws the last kept picture into the new window without
  // pumping any more frames.
  Belmar_EnableRefresh(h, 1);
  Belmar_Refresh(h);
  const Bytes got = screen();
  const Bytes want = xvfbtest::i420_to_rgb(clip.pictures.back(), 640, 480, kWinW, kWinH);
  EXPECT_GE(xvfbtest::psnr(got, want), 30.0) << "the kept picture drawn again by Belmar_Refresh";
}

// NV12 pictures (from a decoder plug-in started with hardware acceleration) on the YUV
// road, turned a quarter.
TEST(DisplayNv12, PluginPicturesTurnedOnTheYuvRoad) {
  Xvfb x;
  ASSERT_TRUE(x.start(kWinW, kWinH));
  plugintest::PluginDir dir;
  dir.add_service();
  dir.add_plugin("P00001_Cam");
  // Startup runs before any Open, and Cleanup runs only after Close.
  ASSERT_EQ(Belmar_Startup(dir.path().c_str()), 0);
  const rendertest::Clip clip = bars(640, 480);
  const Window w = x.make_window(kWinW, kWinH);
  hBelmar h = nullptr;
  ASSERT_EQ(Belmar_Open(&h), 0);
  ASSERT_EQ(Belmar_EnableHA(h, 1), 0);
  ASSERT_EQ(Belmar_SetWindow(h, reinterpret_cast<void*>(w)), 0);
  Belmar_SetRotateMode(h, 1);
  Belmar_SetPlayMode(h, 0);
  Belmar_EnableRefresh(h, 0);
  Pictures pics;
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  for (const Bytes& f : clip.frames)
    while (Belmar_PumpVideoFrame(h, f.data(), static_cast<int>(f.size())) == 1)
      std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(pics.wait(clip.frames.size()).size(), clip.frames.size());
  Belmar_SetVideoCallBack(h, nullptr, nullptr, BELMAR_VIDEO_I420);
  std::this_thread::sleep_for(milliseconds(300));
  // The grab is taken while the handle is still open.
  const Bytes got = x.grab(0, 0, kWinW, kWinH);
  Belmar_Close(h);
  Belmar_Cleanup();
  // The plug-in's log must hold this entry, which is the proof that the pictures came from the
  // plug-in.
  EXPECT_NE(dir.log().find("P00001_Cam/ 640 480 1\n"), std::string::npos) << "NV12 from the plug-in";
  const Bytes upright = xvfbtest::i420_to_rgb(clip.pictures.back(), 640, 480, 640, 480);
  // This is the same expectation as in the rotation test: the frame turned clockwise and scaled to
  // the 541 x 720 strip at x 370.
  const Bytes want = xvfbtest::scale_rgb(xvfbtest::turn_clockwise(upright, 640, 480), 480, 640, 541, 720);
  const double db = xvfbtest::psnr(xvfbtest::crop(got, kWinW, 370, 0, 541, 720), want);
  std::printf("NV12 turned: %.2f dB\n", db);
  EXPECT_GE(db, 30.0);
}

}  // namespace
