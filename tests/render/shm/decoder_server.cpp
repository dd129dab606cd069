// A decoder server of the tests for the shared-memory decoder client: it serves every
// claimed slot of the control block "<NAME>_Ctl" with a data mapping of its own and
// decodes each frame with libavcodec (through the library's decoder layer), as I420 or
// NV12. Written from the interface's layout only (shm/layout.h).
//   decoder_server NAME [MODE] [--nv12]
// It prints "ready" once the control block is open and runs until SIGTERM, removing what
// it made. MODE (default "normal"):
//   silent             never names a data mapping
//   busy               names one, never answers
//   small              input room of 1024 bytes
//   name-only          names a mapping it never makes
//   data-open          makes its data mappings readable by all (0644)
//   name-unterminated, name-slash, size-small, size-huge, size-lie,
//   input-offset, plane-offset, stride, picture-size, format
//                      one value out of bounds (in the name, the size, the input's
//                      offset, a plane's offset, the stride, the picture's size or format)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/bytes.h"
#include "shm/layout.h"
#include "video_decoder/video_decoder.h"

using namespace shmdec;
using media::bytes::get_le16;
using media::bytes::get_le32;
using media::bytes::put_le16;
using media::bytes::put_le32;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

std::atomic_ref<std::int32_t> counter(std::uint8_t* slot, std::size_t field) {
  return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(slot + field));
}

std::uint8_t* map_object(const std::string& name, std::size_t size, bool create, bool* created = nullptr,
                         mode_t perms = 0600) {
  const std::string object = kObjectPrefix + name;
  int fd = create ? shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
  if (created) *created = fd >= 0;
  if (fd >= 0) {
    if (fchmod(fd, perms) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  } else {
    fd = shm_open(object.c_str(), O_RDWR, 0);
  }
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

constexpr std::uint32_t kInputOffset = 128;

struct Served {
  std::string name;
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
  std::unique_ptr<vdec::VideoDecoder> decoder;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decoder_server NAME [MODE] [--nv12]\n");
    return 2;
  }
  const std::string name = argv[1];
  const std::string mode = argc > 2 && argv[2][0] != '-' ? argv[2] : "normal";
  bool nv12 = false;
  for (int i = 2; i < argc; ++i) nv12 = nv12 || std::strcmp(argv[i], "--nv12") == 0;
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);

  bool created = false;
  std::uint8_t* ctl = map_object(name + kControlSuffix, kControlSize, true, &created);
  if (!ctl) {
    std::fprintf(stderr, "cannot open the control block\n");
    return 3;
  }
  if (created)
    for (int i = 0; i < kSlots; ++i) {
      counter(ctl + i * kSlotSize, kSlotClientCount).store(-1);
      counter(ctl + i * kSlotSize, kSlotServerCount).store(-1);
    }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<Served> served(kSlots);
  while (!g_stop) {
    for (int i = 0; i < kSlots; ++i) {
      std::uint8_t* slot = ctl + i * kSlotSize;
      if (std::atomic_ref<std::uint8_t>(slot[kSlotInUse]).load() == 0 || mode == "silent") continue;
      Served& s = served[i];
      if (!s.data && s.name.empty()) {
        // Sized for the picture the client announces with its first frame.
        const std::uint32_t w = get_le32(slot + kSlotWidth);
        const std::uint32_t h = get_le32(slot + kSlotHeight);
        if (w == 0 || h == 0 || w > 8192 || h > 8192) continue;
        s.capacity = mode == "small" ? 1024 : 2u << 20;
        s.size = kInputOffset + s.capacity + ((w + 64) * (h + 16) * 3 / 2 + 4096);
        s.name = name + "_d" + std::to_string(i) + "_" + std::to_string(getpid());
        if (mode != "name-only") {
          s.data = map_object(s.name, s.size, true, nullptr, mode == "data-open" ? 0644 : 0600);
          if (!s.data) continue;
          put_le32(s.data + kDataCapacity, s.capacity);
          put_le32(s.data + kDataInputOffset, mode == "input-offset" ? s.size - 10 : kInputOffset);
        }
        std::uint32_t told = s.size;
        if (mode == "size-small") told = 40;
        if (mode == "size-huge") told = 512u << 20;
        if (mode == "size-lie") told = s.size + (1u << 20);
        put_le32(slot + kSlotDataSize, told);
        std::string written = mode == "name-slash" ? "x/y" : s.name;
        if (mode == "name-unterminated") written.assign(kNameSize, 'a');
        std::memset(slot + kSlotDataName, 0, kNameSize);
        std::memcpy(slot + kSlotDataName, written.data(), std::min(written.size(), kNameSize));
        std::atomic_thread_fence(std::memory_order_release);
      }
      const std::int32_t client = counter(slot, kSlotClientCount).load(std::memory_order_acquire);
      if (!s.data || mode == "busy" || client == counter(slot, kSlotServerCount).load()) continue;
      // A frame: its head (28 bytes), then the access unit.
      const std::uint32_t len = get_le32(s.data + kDataInputLength);
      const std::uint8_t* in = s.data + kInputOffset;
      std::int32_t result = -1;
      vdec::Picture p;
      if (len > 28 && len <= s.capacity) {
        const int type = in[16] >= 6 ? vdec::kTypeH265 : vdec::kTypeH264;
        if (!s.decoder || s.decoder->type() != type) {
          s.decoder.reset();
          vdec::VideoDecoder::create(type, vdec::kAnySize, vdec::kAnySize, s.decoder);
        }
        if (s.decoder && s.decoder->decode(in + 28, len - 28, p) == 0) result = 0;
      }
      if (result == 0) {
        const std::uint32_t stride = (static_cast<std::uint32_t>(p.width) + 63) & ~63u;
        const std::uint32_t y_at = kInputOffset + s.capacity;
        const std::uint32_t u_at = y_at + stride * static_cast<std::uint32_t>(p.height);
        const std::uint32_t cs = nv12 ? stride : stride / 2;
        const std::uint32_t v_at = nv12 ? u_at : u_at + cs * static_cast<std::uint32_t>(p.height / 2);
        if (v_at + cs * static_cast<std::uint32_t>(p.height / 2) > s.size) {
          result = -1;
        } else {
          for (int r = 0; r < p.height; ++r) std::memcpy(s.data + y_at + r * stride, p.y + r * p.y_stride, p.width);
          for (int r = 0; r < p.height / 2; ++r)
            for (int x = 0; x < p.width / 2; ++x) {
              const std::uint8_t u = p.u[r * p.uv_stride + x];
              const std::uint8_t v = p.v[r * p.uv_stride + x];
              if (nv12) {
                s.data[u_at + r * cs + 2 * x] = u;
                s.data[u_at + r * cs + 2 * x + 1] = v;
              } else {
                s.data[u_at + r * cs + x] = u;
                s.data[v_at + r * cs + x] = v;
              }
            }
          put_le32(s.data + kPicFormat, mode == "format" ? 7 : nv12 ? 0 : 1);
          put_le16(s.data + kPicWidth,
                   static_cast<std::uint16_t>(mode == "picture-size" ? get_le16(in) + 17 : p.width));
          put_le16(s.data + kPicHeight, static_cast<std::uint16_t>(p.height));
          put_le16(s.data + kPicStride, static_cast<std::uint16_t>(mode == "stride" ? 1 : stride));
          put_le32(s.data + kDataOffsetY, mode == "plane-offset" ? s.size - 100 : y_at);
          put_le32(s.data + kDataOffsetU, u_at);
          put_le32(s.data + kDataOffsetV, v_at);
        }
      }
      put_le32(slot + kSlotResult, static_cast<std::uint32_t>(result));
      counter(slot, kSlotServerCount).store(client, std::memory_order_release);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (const Served& s : served)
    if (s.data) shm_unlink((kObjectPrefix + s.name).c_str());
  if (created) shm_unlink((kObjectPrefix + name + kControlSuffix).c_str());
  return 0;
}
