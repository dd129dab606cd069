// The picture path of a live H.265 play, one input at a time on one thread: video frames as
// a device sends them go through the I420 bridge's pump into a stand-in of the render
// library that makes the engine's video step for each with the engine's own pieces (the
// built-in decoding, the kept copy when the picture is turned, the planes handed on with
// their hold), then back into the bridge: its records read behind a YuvFrameHeader, a
// picture callback or a planes callback as the play sets one.
//
// The library's own instance paces its steps on a timer and an audio thread, so that what
// an input does would depend on timing; the stand-in steps each frame inside its pump.
//
// Input: a setup byte (low two bits: 0 and 3 the records, 1 a picture callback, 2 a planes
// callback), then frames: a control byte, a length (u16, little-endian) and that many bytes
// of frame (40-byte head and an Annex-B access unit; the last may be cut short). Control
// bits: 0-1 reading the records after the frame (none, one, one after a buffer one byte
// short, all), 2 hold the planes until after the next frame, 3 and 4 a picture one column
// or one row narrower (as a decoder plug-in may give odd sizes), 5 the RGB copy made, 6 the
// kept I420 copy delivered as a packed picture, 7 the chroma handed as NV12 pairs (as a
// decoder plug-in may give it; the engine then delivers its kept copy).
//
// Judged: every picture handed on has its packed length, size and bytes (the decoder's
// planes, turned when the head says so); the records hold the newest three pictures in
// order and a read gives them behind a matching head, refusing a short buffer; a held
// picture keeps its bytes past the next frames and the decoder's end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "belmar/belmar.h"
#include "belmar/belmar_planes.h"
#include "builtin_video.h"
#include "gwi420/i420_planes.h"
#include "gwi420/wbt2yuv.h"
#include "gwi420/yuv_frame_header.h"
#include "media/bytes.h"
#include "media/video_frame.h"
#include "picture_copies.h"
#include "video_decoder/video_decoder.h"

namespace {

[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "judged wrong at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(c)                  \
  do {                            \
    if (!(c)) fail(#c, __LINE__); \
  } while (0)

constexpr int kRead = 0x03;
constexpr int kHold = 0x04;
constexpr int kTrimColumn = 0x08;
constexpr int kTrimRow = 0x10;
constexpr int kRgb = 0x20;
constexpr int kPacked = 0x40;
constexpr int kNv12 = 0x80;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;  // packed I420
};

// Packed byte by byte, without the code under test: Y, then U and V of (w / 2) x (h / 2),
// turned by 180 degrees when asked.
Picture reference(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int y_stride, int uv_stride,
                  int w, int h, bool turn) {
  Picture out{w, h, {}};
  out.bytes.reserve(gw::i420_size(w, h));
  const auto plane = [&](const std::uint8_t* p, int stride, int pw, int ph) {
    for (int r = 0; r < ph; ++r)
      for (int x = 0; x < pw; ++x)
        out.bytes.push_back(p[static_cast<std::ptrdiff_t>(turn ? ph - 1 - r : r) * stride + (turn ? pw - 1 - x : x)]);
  };
  plane(y, y_stride, w, h);
  plane(u, uv_stride, w / 2, h / 2);
  plane(v, uv_stride, w / 2, h / 2);
  return out;
}

bool same(const Picture& expect, int w, int h, const std::uint8_t* data, std::size_t length) {
  return expect.width == w && expect.height == h && expect.bytes.size() == length &&
         std::memcmp(expect.bytes.data(), data, length) == 0;
}

struct Held {
  gw::HeldPicture hold;
  gw::I420Planes planes;
  Picture picture;
};

// One input's state: the stand-in instance (what the engine keeps) and what the bridge's
// taker is to see.
struct Run {
  Belmar_VideoCallBack video_cb = nullptr;
  void* video_user = nullptr;
  std::unique_ptr<vdec::VideoDecoder> decoder;
  render::PictureCopies copies;
  int control = 0;

  int taker = 0;                     // 0 records, 1 picture callback, 2 planes callback
  const Picture* handing = nullptr;  // the picture on its way to the taker
  int taken = 0;                     // pictures the callbacks got
  std::deque<Picture> records;       // what the records should hold, oldest first
  std::vector<Held> held;            // holds taken during the current frame
};

Run* run = nullptr;

// --- the engine's video step for one pumped frame ---------------------------------------

void deliver(const framedec::PictureView& view, bool turn) {
  Run& r = *run;
  const int control = r.control;
  const Picture expect =
      reference(view.y, view.u, view.v, view.y_stride, view.uv_stride, view.width, view.height, turn);
  // NV12: the same chroma as U, V pairs in a buffer of exactly its rows.
  std::vector<std::uint8_t> nv12;
  framedec::PictureView in = view;
  if (control & kNv12) {
    const int pairs = (view.width + 1) / 2;
    const int rows = (view.height + 1) / 2;
    nv12.resize(static_cast<std::size_t>(2 * pairs) * rows);
    for (int row = 0; row < rows; ++row)
      for (int x = 0; x < pairs; ++x) {
        nv12[static_cast<std::size_t>(row) * 2 * pairs + 2 * x] =
            view.u[static_cast<std::ptrdiff_t>(row) * view.uv_stride + x];
        nv12[static_cast<std::size_t>(row) * 2 * pairs + 2 * x + 1] =
            view.v[static_cast<std::ptrdiff_t>(row) * view.uv_stride + x];
      }
    in.u = nv12.data();
    in.v = nullptr;
    in.uv_stride = 2 * pairs;
    in.nv12 = true;
    in.holdable = nullptr;
  }
  // The copy is made as the engine makes it for a planes taker (a turned picture or NV12)
  // or for a packed one, or an RGB copy.
  const bool copy = turn || in.nv12 || (control & (kPacked | kRgb));
  if (copy) {
    CHECK(r.copies.store(in, turn));
    CHECK(r.copies.width() == view.width && r.copies.height() == view.height);
    CHECK(static_cast<std::size_t>(r.copies.i420_size()) == gw::i420_size(view.width, view.height));
    CHECK(same(expect, r.copies.width(), r.copies.height(), r.copies.i420(),
               static_cast<std::size_t>(r.copies.i420_size())));
    if (control & kRgb) r.copies.make_rgb();
  }

  const int taken_before = r.taken;
  r.handing = &expect;
  if (control & kPacked) {
    r.video_cb(r.video_user, r.copies.width(), r.copies.height(), r.copies.i420(), r.copies.i420_size(),
               BELMAR_VIDEO_I420);
  } else {
    int w = 0;
    int h = 0;
    const render::I420Planes planes = render::planes_of(view, copy ? &r.copies : nullptr, w, h);
    r.video_cb(r.video_user, w, h, reinterpret_cast<const unsigned char*>(&planes), w * h + 2 * (w / 2) * (h / 2),
               BELMAR_VIDEO_I420_PLANES);
  }
  r.handing = nullptr;

  if (r.taker == 0) {
    r.records.push_back(expect);
    if (r.records.size() > static_cast<std::size_t>(gw::WBT2YUVImpl::kRecords)) r.records.pop_front();
  } else {
    CHECK(r.taken == taken_before + 1);
  }
}

void video_step(const std::uint8_t* frame, std::size_t length) {
  Run& r = *run;
  media::VideoFrame vf;
  if (media::read_video_frame({frame, length}, vf) != 0) return;
  framedec::PictureView view;
  if (!render::decode_builtin(r.decoder, vf, view)) return;
  CHECK(view.width > 0 && view.height > 0 && view.y && view.u && view.v && view.holdable && !view.nv12);
  CHECK(view.y_stride >= view.width && view.uv_stride >= (view.width + 1) / 2);
  CHECK(view.width <= vf.video.width + 16 && view.height <= vf.video.height + 16);
  if ((r.control & kTrimColumn) && view.width > 1) --view.width;
  if ((r.control & kTrimRow) && view.height > 1) --view.height;
  deliver(view, (vf.video.flags & 0x01) != 0);
}

// --- the bridge's takers ---------------------------------------------------------------

void on_picture(void*, int width, int height, const std::uint8_t* picture, int length) {
  Run& r = *run;
  CHECK(r.handing && length > 0 && static_cast<std::size_t>(length) == gw::i420_size(width, height));
  CHECK(same(*r.handing, width, height, picture, static_cast<std::size_t>(length)));
  ++r.taken;
}

void on_planes(void*, int width, int height, const gw::I420Planes& planes, int length) {
  Run& r = *run;
  CHECK(r.handing && length > 0 && static_cast<std::size_t>(length) == gw::i420_size(width, height));
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(length));
  gw::pack_i420(planes, width, height, packed.data());
  CHECK(same(*r.handing, width, height, packed.data(), packed.size()));
  // The play sends the planes where they lie, run by run.
  std::size_t at = 0;
  gw::for_each_i420_run(planes, width, height, [&](const std::uint8_t* p, std::size_t n) {
    CHECK(at + n <= packed.size() && std::memcmp(packed.data() + at, p, n) == 0);
    at += n;
  });
  CHECK(at == packed.size());
  if (r.control & kHold) {
    gw::HeldPicture hold = planes.hold();
    if (hold) r.held.push_back({std::move(hold), planes, *r.handing});
  }
  ++r.taken;
}

void check_held(std::vector<Held>& held) {
  for (Held& h : held) {
    const gw::I420Planes& p = h.planes;
    const Picture now = reference(p.y, p.u, p.v, p.y_stride, p.uv_stride, h.picture.width, h.picture.height, false);
    CHECK(now.bytes == h.picture.bytes);
  }
  held.clear();
}

// One read as the page's reader makes it; `short_first` offers a buffer one byte short first.
void read_one(gw::WBT2YUVImpl& bridge, bool short_first) {
  Run& r = *run;
  int need = 0;
  const int first = bridge.read(nullptr, need);
  if (r.records.empty()) {
    CHECK(first == 1);
    return;
  }
  const Picture& expect = r.records.front();
  CHECK(first == -2 && static_cast<std::size_t>(need) == expect.bytes.size() + gw::YuvFrameHeader::kSize);
  if (short_first) {
    std::vector<std::uint8_t> small(static_cast<std::size_t>(need - 1));
    int length = need - 1;
    CHECK(bridge.read(small.data(), length) == -2 && length == need);
    CHECK(bridge.ready_count() == r.records.size());
  }
  // Exactly the size asked for, on the heap: a write past it is caught.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(need));
  int length = need;
  CHECK(bridge.read(buffer.data(), length) == 0 && length == need);
  using namespace media::bytes;
  CHECK(get_le32(buffer.data()) == gw::YuvFrameHeader::kTag);
  CHECK(get_le16(buffer.data() + 4) == static_cast<std::uint16_t>(expect.width));
  CHECK(get_le16(buffer.data() + 6) == static_cast<std::uint16_t>(expect.height));
  CHECK(get_le32(buffer.data() + 8) == expect.bytes.size());
  CHECK(std::memcmp(buffer.data() + gw::YuvFrameHeader::kSize, expect.bytes.data(), expect.bytes.size()) == 0);
  r.records.pop_front();
}

}  // namespace

// --- the render library's calls the bridge makes ---------------------------------------

struct TBelmar {
  int unused;
};

namespace {
TBelmar the_instance{};
}

extern "C" {
int Belmar_Open(hBelmar* out) {
  *out = &the_instance;
  return 0;
}
void Belmar_Close(hBelmar) {}
int Belmar_PumpVideoFrame(hBelmar, const void* frame, int length) {
  if (length < static_cast<int>(media::kVideoHeadTotal)) return -1;
  // The queue keeps a copy of exactly the frame, so a read past its end is caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[static_cast<std::size_t>(length)]);
  std::memcpy(copy.get(), frame, static_cast<std::size_t>(length));
  video_step(copy.get(), static_cast<std::size_t>(length));
  return 0;
}
void Belmar_SetVideoCallBack(hBelmar, Belmar_VideoCallBack cb, void* user, int type) {
  CHECK(type == BELMAR_VIDEO_I420_PLANES);
  run->video_cb = cb;
  run->video_user = user;
}
void Belmar_StartVideo(hBelmar) {}
void Belmar_StopVideo(hBelmar) {}
void Belmar_Refresh(hBelmar) {}
int Belmar_SetDDraw(hBelmar, int) { return 0; }
void Belmar_SetFixAspectRatio(hBelmar, int) {}
void Belmar_SetAutoFixAspectRatio(hBelmar, int) {}
void Belmar_SetPlayMode(hBelmar, int) {}
void Belmar_SetSpeed(hBelmar, int) {}
void Belmar_SetBufferTime(hBelmar, int) {}
int Belmar_EnableHA(hBelmar, int) { return 0; }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Run state;
  run = &state;
  state.taker = data[0] & 0x03;
  if (state.taker == 3) state.taker = 0;

  std::unique_ptr<gw::WBT2YUVImpl> bridge;
  CHECK(gw::WBT2YUVImpl::open(bridge) == 0 && bridge);
  if (state.taker == 1) bridge->set_picture_callback(&on_picture, nullptr);
  if (state.taker == 2) bridge->set_planes_callback(&on_planes, nullptr);

  std::vector<Held> older;
  std::size_t at = 1;
  while (at + 3 <= size) {
    state.control = data[at];
    const std::size_t want = media::bytes::get_le16(data + at + 1);
    at += 3;
    const std::size_t n = std::min(want, size - at);
    bridge->pump(data + at, static_cast<int>(n));
    at += n;
    // Holds from the frame before have lived through this frame's decode.
    check_held(older);
    older = std::move(state.held);
    state.held.clear();

    CHECK(bridge->ready_count() == state.records.size());
    CHECK(bridge->free_count() + bridge->ready_count() == static_cast<std::size_t>(gw::WBT2YUVImpl::kRecords));
    const int read = state.control & kRead;
    if (read == 1 || read == 2) read_one(*bridge, read == 2);
    if (read == 3)
      while (!state.records.empty()) read_one(*bridge, false);
    if (read != 0) CHECK(bridge->ready_count() == state.records.size());
  }
  // Past the decoder's end and the bridge's close.
  state.decoder.reset();
  bridge->close();
  check_held(older);
  while (!state.records.empty()) read_one(*bridge, false);
  read_one(*bridge, false);
  bridge.reset();
  run = nullptr;
  return 0;
}
