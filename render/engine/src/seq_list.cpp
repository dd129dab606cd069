/*
 * Keeps owned byte copies of frames in arrival order: push_copy copies and appends, and pop moves
 * out the oldest.
 */
#include "render/seq_list.h"

#include <cstring>
#include <new>

#include "media/bytes.h"

namespace render {

// Reads bytes 4 to 7 as little-endian, so each queued frame must hold at least 8 bytes.
std::uint32_t QueuedFrame::timestamp() const { return media::bytes::get_le32(data_.get() + 4); }

bool SeqList::push_copy(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[size]);
  if (!copy) return false;
  std::memcpy(copy.get(), data, size);
  try {
    frames_.emplace_back(std::move(copy), size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool SeqList::pop(QueuedFrame& out) {
  if (frames_.empty()) return false;
  out = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

}  // namespace render
