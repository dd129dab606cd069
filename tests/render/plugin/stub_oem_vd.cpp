// A decoder plug-in of the tests (OEM_VD.so) over libavcodec, through the same decoder
// layer as the library's built-in decoding. What it does, for the checks:
//   - I420 pictures, or NV12 when created with the hardware-acceleration flag;
//   - a creation for width 4000 is refused (-104 for the loader);
//   - an access unit starting with "THROW" throws, one starting with "FAIL" answers -42;
//   - every creation and deletion is appended to the file STUB_PLUGIN_LOG names:
//     "create <folder> <width> <height> <hw>", "delete".
// Built with -DSTUB_NO_UNLOCK it lacks OEM_VD_Unlock (-103 for the loader).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "plugin/oem_vd.h"
#include "video_decoder/video_decoder.h"

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

struct Stub {
  int hw = 0;
  std::unique_ptr<vdec::VideoDecoder> decoder;
  std::vector<unsigned char> planes;  // when the decoder's strides need repacking
  bool locked = false;
};

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  const char* path = std::getenv("STUB_PLUGIN_LOG");
  if (!path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace

STUB_API int OEM_VD_QueryLibInfo(void*) { return 0; }

STUB_API int OEM_VD_Create(void** handle, int hw, const char* folder, int width, int height) {
  log_line("create %s %d %d %d", folder, width, height, hw);
  if (width == 4000) return 5;
  auto* s = new Stub;
  s->hw = hw;
  *handle = s;
  return 0;
}

STUB_API int OEM_VD_Delete(void* handle) {
  log_line("delete");
  delete static_cast<Stub*>(handle);
  return 0;
}

STUB_API int OEM_VD_DecFrm(void* handle, OEM_VD_DecRecord* rec) {
  auto* s = static_cast<Stub*>(handle);
  // The record starts at the frame's codec byte; the access unit 12 bytes further.
  if (rec->length <= 12) return -1;
  const unsigned char codec = rec->data[0];
  const unsigned char* au = rec->data + 12;
  const std::size_t len = static_cast<std::size_t>(rec->length - 12);
  if (len >= 5 && std::memcmp(au, "THROW", 5) == 0) throw std::runtime_error("stub");
  if (len >= 4 && std::memcmp(au, "FAIL", 4) == 0) return -42;
  const int type = codec >= 6 ? vdec::kTypeH265 : vdec::kTypeH264;
  if (!s->decoder || s->decoder->type() != type) {
    s->decoder.reset();
    if (vdec::VideoDecoder::create(type, vdec::kAnySize, vdec::kAnySize, s->decoder) != 0) return -2;
  }
  vdec::Picture p;
  if (s->decoder->decode(au, len, p) != 0) return -3;
  OEM_VD_Picture& out = rec->picture;
  out.width = static_cast<unsigned short>(p.width);
  out.height = static_cast<unsigned short>(p.height);
  const int cw = p.width / 2;
  const int ch = p.height / 2;
  if (s->hw) {
    // NV12: Y, then U and V pairs, one stride for both.
    const int stride = (p.width + 31) & ~31;
    s->planes.assign(static_cast<std::size_t>(stride) * (p.height + ch), 0);
    for (int y = 0; y < p.height; ++y) std::memcpy(&s->planes[y * stride], p.y + y * p.y_stride, p.width);
    unsigned char* uv = &s->planes[static_cast<std::size_t>(stride) * p.height];
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        uv[y * stride + 2 * x] = p.u[y * p.uv_stride + x];
        uv[y * stride + 2 * x + 1] = p.v[y * p.uv_stride + x];
      }
    out.format = OEM_VD_FORMAT_NV12;
    out.y = s->planes.data();
    out.u = uv;
    out.v = nullptr;
    out.stride = static_cast<unsigned short>(stride);
  } else if (p.uv_stride * 2 == p.y_stride) {
    out.format = OEM_VD_FORMAT_I420;
    out.y = const_cast<unsigned char*>(p.y);
    out.u = const_cast<unsigned char*>(p.u);
    out.v = const_cast<unsigned char*>(p.v);
    out.stride = static_cast<unsigned short>(p.y_stride);
  } else {
    // The interface has one stride, the chroma planes at half of it.
    const int stride = (p.width + 63) & ~63;
    const int cs = stride / 2;
    s->planes.assign(static_cast<std::size_t>(stride) * p.height + 2 * static_cast<std::size_t>(cs) * ch, 0);
    unsigned char* y = s->planes.data();
    unsigned char* u = y + static_cast<std::size_t>(stride) * p.height;
    unsigned char* v = u + static_cast<std::size_t>(cs) * ch;
    for (int r = 0; r < p.height; ++r) std::memcpy(y + r * stride, p.y + r * p.y_stride, p.width);
    for (int r = 0; r < ch; ++r) {
      std::memcpy(u + r * cs, p.u + r * p.uv_stride, cw);
      std::memcpy(v + r * cs, p.v + r * p.uv_stride, cw);
    }
    out.format = OEM_VD_FORMAT_I420;
    out.y = y;
    out.u = u;
    out.v = v;
    out.stride = static_cast<unsigned short>(stride);
  }
  std::snprintf(rec->text, sizeof rec->text, "stub");
  s->locked = true;
  return 0;
}

#ifndef STUB_NO_UNLOCK
STUB_API int OEM_VD_Unlock(void* handle, OEM_VD_Picture*) {
  static_cast<Stub*>(handle)->locked = false;
  return 0;
}
#endif
