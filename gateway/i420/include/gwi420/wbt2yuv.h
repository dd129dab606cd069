// WBT2YUVImpl: the bridge between a live H.265 play and one render-library instance. The
// play pumps each received video frame into it; the render library decodes and paces the
// frames on its own threads and hands every I420 picture back. A picture goes straight to
// the picture callback when one is set (the play wraps it for the page), otherwise into
// one of three picture records from which `read` takes it behind its YuvFrameHeader.
// The library hands over the decoder's planes rather than a packed picture, so that the
// one who keeps a picture packs it, once (the bridge into a record), or holds the decoder's
// frame and sends it from where it lies (the play), without any copy.
//
// Threads: open, pump and close on the play's threads (close also on the HTTP thread when
// a play is removed), never two at once; on_video and put_picture on the render library's
// pacing thread, or inside pump for the first picture. After close returns no picture
// arrives any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "gwi420/i420_planes.h"

struct TBelmar;

namespace gw {

class WBT2YUVImpl {
 public:
  // A decoded picture: I420 of width x height, `length` bytes, valid during the call only.
  using PictureCallback = void (*)(void* user, int width, int height, const std::uint8_t* picture, int length);
  // The same picture as its planes, valid during the call only unless the callback takes
  // planes.hold(); `length` is its packed size (i420_size).
  using PlanesCallback = void (*)(void* user, int width, int height, const I420Planes& planes, int length);

  static constexpr int kRecords = 3;
  static constexpr int kRecordWidth = 1920;
  static constexpr int kRecordHeight = 1080;

  // Makes the bridge with its three records and opens its render-library instance,
  // configured for real-time I420 delivery without a window. 0, or the library's code
  // after a console line; the bridge is handed out either way and the caller closes it.
  // -7 when not even the bridge could be allocated (then `out` stays empty).
  static int open(std::unique_ptr<WBT2YUVImpl>& out);
  // Closes the instance (no picture arrives after this) and frees the records.
  ~WBT2YUVImpl();
  WBT2YUVImpl(const WBT2YUVImpl&) = delete;
  WBT2YUVImpl& operator=(const WBT2YUVImpl&) = delete;

  // Stops and closes the render-library instance; idempotent. The records stay until the
  // bridge is destroyed.
  void close();

  // One video frame (40-byte head and its access unit) into the instance; a frame the
  // library refuses (queue full) is lost. Always 0.
  int pump(const std::uint8_t* frame, int length);

  // Set directly after open, before the first pump; then the records are never used. One
  // callback at a time: setting either form replaces the other.
  void set_picture_callback(PictureCallback cb, void* user);
  void set_planes_callback(PlanesCallback cb, void* user);

  // The oldest queued picture behind its YuvFrameHeader: 0 with `length` set to picture
  // length + 12; 1 when none is queued; -2 with the needed length when `buffer` is
  // smaller (the picture stays queued).
  int read(std::uint8_t* buffer, int& length);

  // The render library's video callback: packed I420 pictures go to put_picture, planes
  // to put_planes.
  static void on_video(void* user, int width, int height, const unsigned char* data, int length, int type);
  void put_picture(int width, int height, const std::uint8_t* data, int length);
  // A picture callback gets the planes packed into a scratch picture; a record is packed
  // straight from them. Refused unless `length` is the packed size of width x height.
  void put_planes(int width, int height, const I420Planes& planes, int length);

  // For tests: the records in each queue.
  std::size_t free_count();
  std::size_t ready_count();

 private:
  struct Record {
    int width = 0;
    int height = 0;
    int capacity = 0;  // bytes allocated at `data`
    int length = 0;    // bytes of the picture held
    // Not zeroed when allocated: the pages of a record that is never filled (the callback
    // path) are never touched and cost no resident memory.
    std::unique_ptr<std::uint8_t[]> data;
  };

  struct Callbacks {
    PictureCallback picture;
    PlanesCallback planes;
    void* user;
  };

  WBT2YUVImpl() = default;
  Callbacks callbacks();
  // A picture into a record (a free one, or the oldest ready one when three are ready);
  // fill writes its `length` bytes.
  template <class Fill>
  void store(int width, int height, int length, Fill fill);

  TBelmar* handle_ = nullptr;  // open, pump and close only (never concurrently)

  // Lock discipline: free_mutex_ and ready_mutex_ guard their queues and are never held
  // together; cb_mutex_ guards the callbacks and is held only to copy them. None is held
  // while a callback runs or while the instance is closed.
  std::mutex free_mutex_;
  std::deque<std::unique_ptr<Record>> free_;
  std::mutex ready_mutex_;
  std::deque<std::unique_ptr<Record>> ready_;
  std::mutex cb_mutex_;
  PictureCallback cb_ = nullptr;
  PlanesCallback planes_cb_ = nullptr;
  void* cb_user_ = nullptr;
  // put_planes for a picture callback: the library's thread only (one picture at a time).
  std::vector<std::uint8_t> scratch_;
};

}  // namespace gw
