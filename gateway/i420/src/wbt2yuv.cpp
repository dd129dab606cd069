/*
 * Three picture records, each sized for a packed 1920 x 1080 picture, go into the free queue
 * before the render-library instance opens, so a failed open still leaves a bridge for the caller
 * to close. The library calls on_video, which passes packed pictures to put_picture and plane sets
 * to put_planes. Each copies the current callbacks and, when one is set, converts the picture to
 * that callback's form and hands it on. Without a callback, store moves a record from the free
 * queue, or the oldest ready one, into the ready queue; read copies it out behind its header and
 * returns it to the free queue.
 */
#include "gwi420/wbt2yuv.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "belmar/belmar.h"
#include "belmar/belmar_planes.h"
#include "gwi420/yuv_frame_header.h"

namespace gw {

namespace {

// Allocates `bytes` for the record, or leaves it without (capacity 0) when memory is short.
template <class Record>
void allocate(Record& r, int bytes) {
  r.data.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bytes)]);
  // A failed nothrow allocation leaves data null and capacity 0, so store's size check refuses the
  // record.
  r.capacity = r.data ? bytes : 0;
}

}  // namespace

int WBT2YUVImpl::open(std::unique_ptr<WBT2YUVImpl>& out) {
  out.reset(new (std::nothrow) WBT2YUVImpl());
  // -7 is returned only when the bridge itself is missing; later failures return with the bridge
  // in out.
  if (!out) return -7;
  for (int i = 0; i < kRecords; ++i) {
    auto rec = std::make_unique<Record>();
    // 1920 * 1080 * 3 / 2 = 3110400 bytes, the packed size of a 1920 x 1080 picture; store regrows
    // a record for larger ones.
    allocate(*rec, kRecordWidth * kRecordHeight * 3 / 2);
    out->free_.push_back(std::move(rec));
  }

  hBelmar h = nullptr;
  const int ret = Belmar_Open(&h);
  // handle_ is still null here, so close and the destructor leave the library alone for this
  // bridge.
  if (ret != 0) {
    std::printf("WBT2YUVImpl::open..Belmar_Open failed! ret=%d\n", ret);
    std::fflush(stdout);
    return ret;
  }
  out->handle_ = h;
  // Real time with 100 ms of video kept queued, I420 pictures (as the decoder's planes) to
  // on_video; no window is set, so nothing is displayed.
  Belmar_SetPlayMode(h, 1);
  Belmar_SetBufferTime(h, 100);
  Belmar_EnableHA(h, 1);
  Belmar_SetFixAspectRatio(h, 0);
  Belmar_SetAutoFixAspectRatio(h, 1);
  Belmar_SetDDraw(h, 1);
  // out.get() is the user pointer that on_video casts back; the destructor closes the instance
  // before the records and mutexes are destroyed.
  Belmar_SetVideoCallBack(h, &WBT2YUVImpl::on_video, out.get(), BELMAR_VIDEO_I420_PLANES);
  Belmar_StartVideo(h);
  Belmar_SetSpeed(h, 0);
  Belmar_Refresh(h);
  return 0;
}

WBT2YUVImpl::~WBT2YUVImpl() { close(); }

void WBT2YUVImpl::close() {
  // Clearing handle_ below makes a second close, or the destructor after close, return here.
  if (!handle_) return;
  Belmar_Refresh(handle_);
  Belmar_StopVideo(handle_);
  // Waits for a picture being delivered: none arrives once it returns.
  Belmar_Close(handle_);
  handle_ = nullptr;
}

int WBT2YUVImpl::pump(const std::uint8_t* frame, int length) {
  // A refused frame (the library's queue is full) is lost, as a late live frame may be.
  if (handle_ && frame && length > 0) Belmar_PumpVideoFrame(handle_, frame, length);
  return 0;
}

void WBT2YUVImpl::set_picture_callback(PictureCallback cb, void* user) {
  std::lock_guard<std::mutex> lock(cb_mutex_);
  cb_ = cb;
  // Clearing the other callback keeps at most one set, so the order in which put_picture and
  // put_planes test them does not matter.
  planes_cb_ = nullptr;
  cb_user_ = user;
}

void WBT2YUVImpl::set_planes_callback(PlanesCallback cb, void* user) {
  std::lock_guard<std::mutex> lock(cb_mutex_);
  planes_cb_ = cb;
  cb_ = nullptr;
  cb_user_ = user;
}

void WBT2YUVImpl::on_video(void* user, int width, int height, const unsigned char* data, int length, int type) {
  auto* self = static_cast<WBT2YUVImpl*>(user);
  if (type == BELMAR_VIDEO_I420) {
    self->put_picture(width, height, data, length);
  } else if (type == BELMAR_VIDEO_I420_PLANES && data) {
    // For the planes type, data points at a BelmarI420Planes struct, not at pixel bytes.
    const auto* p = reinterpret_cast<const BelmarI420Planes*>(data);
    I420Planes planes;
    planes.y = p->y;
    planes.u = p->u;
    planes.v = p->v;
    planes.y_stride = p->yStride;
    planes.uv_stride = p->uvStride;
    // Without both functions no hold_fn is set, and I420Planes::hold gives an empty hold.
    if (p->hold && p->release) {
      planes.hold_fn = [](const void* source) {
        const auto* bp = static_cast<const BelmarI420Planes*>(source);
        return bp->hold(bp);
      };
      planes.release_fn = p->release;
      // p is the library's callback data, so a hold can be taken only while on_video runs.
      planes.hold_source = p;
    }
    self->put_planes(width, height, planes, length);
  }
}

WBT2YUVImpl::Callbacks WBT2YUVImpl::callbacks() {
  std::lock_guard<std::mutex> lock(cb_mutex_);
  // The callbacks are called after this lock is released, so a setter on another thread does not
  // wait for a running callback.
  return {cb_, planes_cb_, cb_user_};
}

template <class Fill>
void WBT2YUVImpl::store(int width, int height, int length, Fill fill) {
  std::unique_ptr<Record> rec;
  {
    std::lock_guard<std::mutex> lock(free_mutex_);
    if (!free_.empty()) {
      rec = std::move(free_.front());
      free_.pop_front();
    }
  }
  if (!rec) {
    // No free record: the oldest ready picture gives way to the new one, unless a reader
    // holds a record right now (then fewer than three are ready and the picture is dropped).
    std::lock_guard<std::mutex> lock(ready_mutex_);
    if (ready_.size() < static_cast<std::size_t>(kRecords)) return;
    rec = std::move(ready_.front());
    ready_.pop_front();
  }
  // Regrowing frees the old bytes first; if the new allocation fails, capacity is 0, the record
  // goes back to the free queue and the picture is dropped.
  if (rec->capacity < length) allocate(*rec, length);
  if (rec->capacity < length) {
    std::lock_guard<std::mutex> lock(free_mutex_);
    free_.push_back(std::move(rec));
    return;
  }
  rec->width = width;
  rec->height = height;
  rec->length = length;
  // No lock is held while filling: until it is pushed to ready_, the record belongs to this thread
  // alone.
  fill(rec->data.get());
  std::lock_guard<std::mutex> lock(ready_mutex_);
  ready_.push_back(std::move(rec));
}

void WBT2YUVImpl::put_picture(int width, int height, const std::uint8_t* data, int length) {
  if (!data || length <= 0) return;
  const auto [cb, planes_cb, user] = callbacks();
  if (cb) {
    cb(user, width, height, data, length);
    return;
  }
  if (planes_cb) {
    // Views into data are handed out only when length matches the packed size, so every plane
    // pointer stays inside the picture.
    if (width > 0 && height > 0 && static_cast<std::size_t>(length) == i420_size(width, height))
      planes_cb(user, width, height, packed_i420_planes(data, width, height), length);
    return;
  }
  store(width, height, length, [&](std::uint8_t* out) { std::memcpy(out, data, static_cast<std::size_t>(length)); });
}

void WBT2YUVImpl::put_planes(int width, int height, const I420Planes& planes, int length) {
  // Example: 1920 x 1080 must come with length 3110400; any other length drops the picture.
  if (!planes.y || !planes.u || !planes.v || width <= 0 || height <= 0 || length <= 0 ||
      static_cast<std::size_t>(length) != i420_size(width, height))
    return;
  const auto [cb, planes_cb, user] = callbacks();
  if (planes_cb) {
    planes_cb(user, width, height, planes, length);
    return;
  }
  if (cb) {
    // scratch_ keeps its largest size and is reused from one picture to the next.
    scratch_.resize(static_cast<std::size_t>(length));
    pack_i420(planes, width, height, scratch_.data());
    cb(user, width, height, scratch_.data(), length);
    return;
  }
  store(width, height, length, [&](std::uint8_t* out) { pack_i420(planes, width, height, out); });
}

int WBT2YUVImpl::read(std::uint8_t* buffer, int& length) {
  std::unique_ptr<Record> rec;
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    if (ready_.empty()) return 1;
    // The 12-byte header counts too: a 1920 x 1080 picture needs 3110412 bytes.
    const int need = ready_.front()->length + static_cast<int>(YuvFrameHeader::kSize);
    // The record stays at the front, so a retry with the returned length gets the same picture.
    if (!buffer || length < need) {
      length = need;
      return -2;
    }
    rec = std::move(ready_.front());
    ready_.pop_front();
  }
  YuvFrameHeader head;
  head.width = static_cast<std::uint16_t>(rec->width);
  head.height = static_cast<std::uint16_t>(rec->height);
  head.length = static_cast<std::uint32_t>(rec->length);
  write_yuv_frame_header(buffer, head);
  std::memcpy(buffer + YuvFrameHeader::kSize, rec->data.get(), static_cast<std::size_t>(rec->length));
  length = rec->length + static_cast<int>(YuvFrameHeader::kSize);
  // While read holds a record, neither queue has it, which is when store drops a new picture.
  std::lock_guard<std::mutex> lock(free_mutex_);
  free_.push_back(std::move(rec));
  return 0;
}

std::size_t WBT2YUVImpl::free_count() {
  std::lock_guard<std::mutex> lock(free_mutex_);
  return free_.size();
}

std::size_t WBT2YUVImpl::ready_count() {
  std::lock_guard<std::mutex> lock(ready_mutex_);
  return ready_.size();
}

}  // namespace gw
