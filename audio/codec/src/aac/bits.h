// MSB-first bit reader and writer for the AAC transport headers. The reader checks every
// step against the bytes there: a read past the end yields 0 and fails the reader for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audiocodec::aac {

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}

  std::uint32_t get(int n) {
    if (!ok_ || n < 0 || n > 32 || bits_ - pos_ < static_cast<std::size_t>(n)) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return v;
  }
  void skip(std::size_t n) {
    if (!ok_ || bits_ - pos_ < n)
      ok_ = false;
    else
      pos_ += n;
  }
  // To the next byte boundary counted from the reader's start.
  void align() { skip((8 - pos_ % 8) % 8); }

  bool ok() const { return ok_; }
  std::size_t bit_pos() const { return pos_; }
  std::size_t byte_pos() const { return (pos_ + 7) / 8; }

 private:
  const std::uint8_t* data_;
  std::size_t bits_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void put(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i, ++pos_) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<std::uint8_t>(((v >> i) & 1u) << (7 - pos_ % 8));
    }
  }
  void align() {
    while (pos_ % 8) put(1, 0);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace audiocodec::aac
