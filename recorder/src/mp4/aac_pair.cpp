#include "mp4/aac_pair.h"

#include <cstddef>

namespace dremon {

namespace {

// Syntax element ids and values of a raw AAC frame (ISO/IEC 14496-3, raw_data_block).
constexpr unsigned kSingle = 0, kPair = 1, kFill = 6, kEnd = 7;
constexpr unsigned kEightShort = 2;
constexpr unsigned kMidSideAll = 2;
constexpr unsigned kZeroCodebook = 0;

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t position() const { return pos_; }
  std::size_t size() const { return data_.size() * 8; }
  bool bit(std::size_t at) const { return (data_[at >> 3] >> (7 - (at & 7))) & 1; }
  // The 8 bits from `at` on, which must all lie within the data.
  std::uint8_t byte(std::size_t at) const {
    const std::size_t i = at >> 3;
    const unsigned shift = at & 7;
    if (shift == 0) return data_[i];
    return static_cast<std::uint8_t>(data_[i] << shift | data_[i + 1] >> (8 - shift));
  }
  // Reads n bits (n <= 24); false past the end.
  bool read(int n, unsigned& value) {
    if (pos_ + static_cast<std::size_t>(n) > size()) return false;
    value = 0;
    for (int i = 0; i < n; ++i) value = value << 1 | (bit(pos_++) ? 1u : 0u);
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }
  void put(int n, unsigned value) {
    for (int i = n - 1; i >= 0; --i) put_bit((value >> i) & 1);
  }
  // A frame's channel is nearly all of it: copied bit by bit only up to the writer's next
  // byte, then a byte at a time.
  void copy(const BitReader& r, std::size_t from, std::size_t to) {
    std::size_t at = from;
    while (at < to && used_ != 0) put_bit(r.bit(at++));
    for (; to - at >= 8; at += 8) out_.push_back(r.byte(at));
    while (at < to) put_bit(r.bit(at++));
  }
  // Zero bits up to the byte boundary.
  void align() {
    while (used_ != 0) put_bit(false);
  }

 private:
  void put_bit(bool b) {
    if (used_ == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
    used_ = (used_ + 1) & 7;
  }
  std::vector<std::uint8_t>& out_;
  int used_ = 0;
};

}  // namespace

int single_to_pair(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  BitReader r(in);
  BitWriter w(out);
  // The frame ends with the end element and zero bits up to the byte: its last set bit is the
  // end element's last. The single channel runs up to it.
  std::size_t last = r.size();
  while (last > 0 && !r.bit(last - 1)) --last;
  if (last < 3) return -1;
  const std::size_t end_at = last - 3;
  for (;;) {
    unsigned id = 0;
    if (!r.read(3, id)) return -1;
    if (id == kFill) {  // copied as it stands
      const std::size_t from = r.position() - 3;
      unsigned count = 0, extra = 0;
      if (!r.read(4, count)) return -1;
      if (count == 15) {
        if (!r.read(8, extra)) return -1;
        count += extra - 1;
      }
      const std::size_t to = r.position() + count * 8;
      if (to > end_at) return -1;
      w.copy(r, from, to);
      for (unsigned skipped = 0; skipped < count; ++skipped) r.read(8, extra);
      continue;
    }
    if (id != kSingle) return -1;
    break;
  }
  unsigned tag = 0, gain = 0, reserved = 0, sequence = 0, shape = 0, max_sfb = 0, grouping = 0, predictor = 0;
  if (!r.read(4, tag) || !r.read(8, gain)) return -1;
  const std::size_t info_at = r.position();
  if (!r.read(1, reserved) || !r.read(2, sequence) || !r.read(1, shape)) return -1;
  int groups = 1;
  if (sequence == kEightShort) {
    if (!r.read(4, max_sfb) || !r.read(7, grouping)) return -1;
    for (int i = 6; i >= 0; --i)
      if (!((grouping >> i) & 1)) ++groups;  // a zero bit starts the next window group
  } else {
    if (!r.read(6, max_sfb) || !r.read(1, predictor) || predictor != 0) return -1;
  }
  const std::size_t rest_at = r.position();
  if (rest_at > end_at || r.bit(end_at) != 1 || r.bit(end_at + 1) != 1 || r.bit(end_at + 2) != 1) return -1;

  w.put(3, kPair);
  w.put(4, tag);
  w.put(1, 1);                  // common window: the single channel's window information
  w.copy(r, info_at, rest_at);  // ics_info
  w.put(2, kMidSideAll);
  // Mid: the single channel's stream after its window information.
  w.put(8, gain);
  w.copy(r, rest_at, end_at);
  // Side: every band of every window group in one section of the zero codebook, so no scale
  // factor nor spectral value follows; no pulse, temporal shaping nor gain control data.
  w.put(8, gain);
  const unsigned len_bits = sequence == kEightShort ? 3 : 5, escape = (1u << len_bits) - 1;
  for (int g = 0; g < groups && max_sfb > 0; ++g) {
    w.put(4, kZeroCodebook);
    unsigned left = max_sfb;
    while (left >= escape) {
      w.put(static_cast<int>(len_bits), escape);
      left -= escape;
    }
    w.put(static_cast<int>(len_bits), left);
  }
  w.put(1, 0);
  w.put(1, 0);
  w.put(1, 0);
  w.put(3, kEnd);
  w.align();
  return 0;
}

}  // namespace dremon
