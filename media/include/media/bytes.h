// Width-named byte helpers of every wire and file format (media heads, channel and
// signalling packets, FLV tags, proxy hand-shakes, cipher blocks): each field is put and got
// explicitly in its byte order, never by copying a struct. The cursor classes check every
// step against the bytes really there; a step that does not fit changes nothing and makes the
// cursor fail for good, so a head is written or read field by field and checked once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace media::bytes {

inline void put_u8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  put_le16(p, static_cast<std::uint16_t>(v));
  put_le16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  put_be16(p + 1, static_cast<std::uint16_t>(v));
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, static_cast<std::uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<std::uint16_t>(v));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}

inline std::uint8_t get_u8(const std::uint8_t* p) { return p[0]; }
inline std::uint16_t get_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get_le16(p)) | (static_cast<std::uint32_t>(get_le16(p + 2)) << 16);
}
inline std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_be24(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 16) | get_be16(p + 1);
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(get_be16(p)) << 16) | get_be16(p + 2);
}
inline std::uint64_t get_be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
}

// Writes fields in order into a caller's buffer.
class Writer {
 public:
  Writer(std::uint8_t* buf, std::size_t cap) : buf_(buf), cap_(cap) {}
  explicit Writer(std::span<std::uint8_t> out) : Writer(out.data(), out.size()) {}

  bool u8(std::uint8_t v) { return step(1) && (put_u8(at(1), v), true); }
  bool le16(std::uint16_t v) { return step(2) && (put_le16(at(2), v), true); }
  bool le32(std::uint32_t v) { return step(4) && (put_le32(at(4), v), true); }
  bool be16(std::uint16_t v) { return step(2) && (put_be16(at(2), v), true); }
  bool be32(std::uint32_t v) { return step(4) && (put_be32(at(4), v), true); }
  bool zeros(std::size_t n) { return step(n) && (std::memset(at(n), 0, n), true); }
  bool bytes(const void* data, std::size_t n) {
    if (!step(n)) return false;
    if (n != 0) std::memcpy(at(n), data, n);
    return true;
  }
  bool bytes(std::span<const std::uint8_t> data) { return bytes(data.data(), data.size()); }
  // Zero bytes up to the next multiple of 4 from the buffer's start.
  bool align4() { return zeros((4 - pos_ % 4) % 4); }

  std::size_t size() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  // Reserves n bytes; at() then gives their start.
  bool step(std::size_t n) {
    if (!ok_ || n > cap_ - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::uint8_t* at(std::size_t n) { return buf_ + (pos_ - n); }

  std::uint8_t* buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields in order to a byte vector: for heads whose size is known only once they
// are written (FLV tags, script data); sizes are then patched through saved offsets.
class Appender {
 public:
  explicit Appender(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void be16(std::uint16_t v) { put_be16(grow(2), v); }
  void be24(std::uint32_t v) { put_be24(grow(3), v); }
  void be32(std::uint32_t v) { put_be32(grow(4), v); }
  void be64(std::uint64_t v) { put_be64(grow(8), v); }
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

  std::size_t size() const { return out_.size(); }

 private:
  std::uint8_t* grow(std::size_t n) {
    out_.resize(out_.size() + n);
    return out_.data() + (out_.size() - n);
  }

  std::vector<std::uint8_t>& out_;
};

// Reads fields in order from bytes that the caller holds.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Reader(std::span<const std::uint8_t> in) : Reader(in.data(), in.size()) {}

  bool u8(std::uint8_t& v) { return step(1) && (v = get_u8(at(1)), true); }
  bool le16(std::uint16_t& v) { return step(2) && (v = get_le16(at(2)), true); }
  bool le32(std::uint32_t& v) { return step(4) && (v = get_le32(at(4)), true); }
  bool be16(std::uint16_t& v) { return step(2) && (v = get_be16(at(2)), true); }
  bool be32(std::uint32_t& v) { return step(4) && (v = get_be32(at(4)), true); }
  bool skip(std::size_t n) { return step(n); }
  // The next n bytes as a view.
  bool bytes(std::span<const std::uint8_t>& v, std::size_t n) {
    if (!step(n)) return false;
    v = {at(n), n};
    return true;
  }

  // Skips to the next multiple of 4 from the start.
  bool align4() { return step((4 - pos_ % 4) % 4); }

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool ok() const { return ok_; }

 private:
  bool step(std::size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  const std::uint8_t* at(std::size_t n) const { return data_ + (pos_ - n); }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace media::bytes
