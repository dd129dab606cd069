// The three planes of a decoded 8-bit 4:2:0 picture as the render library hands them over,
// each row a stride after the one before, and their packing into the I420 bytes sent to
// the page: the Y plane of width x height bytes, then U and V of (width / 2) x (height / 2)
// each (with an odd size the last chroma column or row is not sent, as the render library's
// own I420 pictures leave it out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace gw {

// A hold on a decoded picture: its planes stay valid until the hold goes (released exactly
// once, on whatever thread that is).
class HeldPicture {
 public:
  using Release = void (*)(void* ref);

  HeldPicture() = default;
  HeldPicture(void* ref, Release release) : ref_(ref), release_(release) {}
  ~HeldPicture() { reset(); }
  HeldPicture(HeldPicture&& o) noexcept : ref_(std::exchange(o.ref_, nullptr)), release_(o.release_) {}
  HeldPicture& operator=(HeldPicture&& o) noexcept {
    if (this != &o) {
      reset();
      ref_ = std::exchange(o.ref_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  HeldPicture(const HeldPicture&) = delete;
  HeldPicture& operator=(const HeldPicture&) = delete;

  explicit operator bool() const { return ref_ != nullptr; }
  void reset() {
    if (ref_ && release_) release_(ref_);
    ref_ = nullptr;
  }

 private:
  void* ref_ = nullptr;
  Release release_ = nullptr;
};

struct I420Planes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int y_stride = 0;
  int uv_stride = 0;  // U and V share one stride
  // The render library's means of holding the planes past the callback (none for a packed
  // picture): hold_fn(hold_source) gives a reference for release_fn, or null.
  void* (*hold_fn)(const void* source) = nullptr;
  HeldPicture::Release release_fn = nullptr;
  const void* hold_source = nullptr;

  // During the callback only: a hold on the planes, empty when they cannot be held.
  HeldPicture hold() const {
    if (!hold_fn || !release_fn) return {};
    return HeldPicture(hold_fn(hold_source), release_fn);
  }
};

// Bytes of a packed width x height picture.
std::size_t i420_size(int width, int height);

// The planes of a picture already packed at `data`.
I420Planes packed_i420_planes(const std::uint8_t* data, int width, int height);

// Writes the i420_size(width, height) bytes of the picture at `out`.
void pack_i420(const I420Planes& planes, int width, int height, std::uint8_t* out);

// The same bytes where they lie, in order: run(data, size) for each stretch of them, a
// plane whose rows follow each other without a gap as one stretch, otherwise each row.
template <class Run>
void for_each_i420_run(const I420Planes& planes, int width, int height, Run run) {
  const auto plane = [&run](const std::uint8_t* p, int stride, int w, int h) {
    if (w <= 0 || h <= 0) return;
    const std::size_t row = static_cast<std::size_t>(w);
    if (stride == w) {
      run(p, row * static_cast<std::size_t>(h));
      return;
    }
    for (int r = 0; r < h; ++r, p += stride) run(p, row);
  };
  plane(planes.y, planes.y_stride, width, height);
  plane(planes.u, planes.uv_stride, width / 2, height / 2);
  plane(planes.v, planes.uv_stride, width / 2, height / 2);
}

}  // namespace gw
