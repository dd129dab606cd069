// A client object (VYDWrapper): one claimed slot, the data mapping the server names for
// it, and the decode exchange over the slot's two counters.
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "control_block.h"
#include "media/bytes.h"
#include "shared_memory.h"
#include "shm/layout.h"
#include "shm/shm_client.h"

namespace shmdec {

namespace {

using media::bytes::get_le16;
using media::bytes::get_le32;
using media::bytes::put_le32;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::milliseconds(2000);
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr std::size_t kHeadSize = 28;  // the VideoFrameHead the input starts with

std::atomic_ref<std::int32_t> counter(std::uint8_t* slot, std::size_t field) {
  return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(slot + field));
}

// The next frame counter: -1 is what a fresh slot holds, so it is never sent.
std::int32_t next_count(std::int32_t c) {
  const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + 1);
  return n == -1 ? 0 : n;
}

class Client : public framedec::FrameDecoder {
 public:
  Client(int slot, int hw_accel) : slot_(slot), hw_accel_(hw_accel) {
    // Continuing the slot's own sequence: the first frame differs from what a previous
    // client left in both counters.
    count_ = counter(slot_base(slot_), kSlotClientCount).load(std::memory_order_acquire);
  }
  ~Client() override {
    data_.destroy();
    release_slot(slot_);
  }

  int decode(const std::uint8_t* input, std::size_t length, framedec::PictureView& out, int& producer,
             std::string& text) override;
  void unlock() override {}

 private:
  int map_data(std::uint8_t* slot);
  int read_picture(int head_w, int head_h, framedec::PictureView& out) const;

  const int slot_;
  const int hw_accel_;
  SharedMemory data_;
  std::int32_t count_ = -1;
  bool error_ = false;  // set by a time-out, cleared by the next success
};

// Opens the mapping the server names in the slot, when it is not the one mapped: 0 or a
// code.
int Client::map_data(std::uint8_t* slot) {
  const auto deadline = Clock::now() + kWait;
  char name[kNameSize + 1];
  for (;;) {
    std::memcpy(name, slot + kSlotDataName, kNameSize);
    name[kNameSize] = '\0';
    if (name[0] != '\0') break;
    if (Clock::now() >= deadline) {
      error_ = true;
      return -205;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // A name that fills all 256 bytes has no terminator of its own.
  if (std::memchr(slot + kSlotDataName, '\0', kNameSize) == nullptr) return -207;
  const std::string wanted(name);
  if (data_.data() && wanted == data_.name()) return 0;
  data_.destroy();
  if (!valid_object_name(wanted)) return -207;
  const std::uint32_t size = get_le32(slot + kSlotDataSize);
  if (size < kMinDataSize || size > kMaxDataSize) return -207;
  switch (data_.open_existing(wanted, size)) {
    case 0:
      return 0;
    case -1:
      return -200;  // the server has not made it
    case -3:
      return -206;
    default:
      return -207;
  }
}

int Client::read_picture(int head_w, int head_h, framedec::PictureView& out) const {
  const std::uint8_t* base = data_.data();
  const std::uint64_t size = data_.size();
  // Each value read once: the server may write while we look.
  const std::uint32_t format = get_le32(base + kPicFormat);
  const std::uint64_t w = get_le16(base + kPicWidth);
  const std::uint64_t h = get_le16(base + kPicHeight);
  const std::uint64_t stride = get_le16(base + kPicStride);
  const std::uint64_t off_y = get_le32(base + kDataOffsetY);
  const std::uint64_t off_u = get_le32(base + kDataOffsetU);
  const std::uint64_t off_v = get_le32(base + kDataOffsetV);
  const bool nv12 = format == 0;
  if (format > 1) return -207;
  if (w > static_cast<std::uint64_t>(head_w) + 16 || h > static_cast<std::uint64_t>(head_h) + 16) return -207;
  const std::uint64_t chroma_stride = nv12 ? stride : stride / 2;
  const std::uint64_t chroma_rows = h / 2;
  const bool fits = stride >= w && off_y + stride * h <= size && off_u + chroma_stride * chroma_rows <= size &&
                    (nv12 || off_v + chroma_stride * chroma_rows <= size);
  if (!fits) return -207;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.y = base + off_y;
  out.u = base + off_u;
  out.v = nv12 ? nullptr : base + off_v;
  out.y_stride = static_cast<int>(stride);
  out.uv_stride = static_cast<int>(chroma_stride);
  out.nv12 = nv12;
  return 0;
}

int Client::decode(const std::uint8_t* input, std::size_t length, framedec::PictureView& out, int& producer,
                   std::string& text) {
  (void)hw_accel_;
  text.clear();
  if (slot_ < 0) return -200;
  if (!input || length < kHeadSize) return -209;
  std::uint8_t* slot = slot_base(slot_);
  const std::uint32_t head_w = get_le16(input);
  const std::uint32_t head_h = get_le16(input + 2);
  producer = get_le16(input + 4);
  put_le32(slot + kSlotWidth, head_w ? head_w : 1920);
  put_le32(slot + kSlotHeight, head_h ? head_h : 1088);
  if (const int r = map_data(slot); r != 0) return r;

  std::atomic_ref<std::int32_t> client = counter(slot, kSlotClientCount);
  std::atomic_ref<std::int32_t> server = counter(slot, kSlotServerCount);
  if (client.load(std::memory_order_acquire) != server.load(std::memory_order_acquire)) return -208;
  std::uint8_t* base = data_.data();
  const std::uint64_t capacity = get_le32(base + kDataCapacity);
  const std::uint64_t offset = get_le32(base + kDataInputOffset);
  if (length > capacity || offset + length > data_.size() || offset < kDataOffsetV + 4) return -209;
  put_le32(base + kDataInputLength, static_cast<std::uint32_t>(length));
  std::memcpy(base + offset, input, length);
  count_ = next_count(count_);
  client.store(count_, std::memory_order_release);

  const auto deadline = Clock::now() + kWait;
  while (server.load(std::memory_order_acquire) != count_) {
    if (Clock::now() >= deadline) {
      error_ = true;
      return -208;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (const auto result = static_cast<std::int32_t>(get_le32(slot + kSlotResult)); result != 0) return result;
  if (const int r = read_picture(static_cast<int>(head_w), static_cast<int>(head_h), out); r != 0) return r;
  error_ = false;
  return 0;
}

}  // namespace

int SHM_CSVD_Create(std::unique_ptr<framedec::FrameDecoder>& out, int hw_accel) {
  out.reset();
  int slot = -1;
  if (const int r = claim_slot(hw_accel, slot); r != 0) return r;
  out.reset(new (std::nothrow) Client(slot, hw_accel));
  if (!out) {
    release_slot(slot);
    return -203;
  }
  return 0;
}

}  // namespace shmdec
