// Where the outcome of a sink's platform requests reaches it: shared by the session's queued
// and in-flight entries and by the thread delivering one, so that a delivery never needs a
// session lock held and a cancel from any thread still waits for one in progress.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "session/rsp_sink.h"

namespace gw {

class ResponseSlot {
 public:
  explicit ResponseSlot(VyCmdRspSink* sink) : sink_(sink) {}
  ResponseSlot(const ResponseSlot&) = delete;
  ResponseSlot& operator=(const ResponseSlot&) = delete;

  // Whose outcomes the slot carries; for matching only, never called outside deliver().
  VyCmdRspSink* sink() const { return sink_; }
  // Hands the outcome to the sink unless the slot is closed: true when the sink heard it.
  // Deliveries to one slot never overlap: one from another thread waits for the current one.
  bool deliver(int error, PlatformRequest& request, int kind);
  // Closes the slot: no delivery starts from now on, and one in progress on another thread
  // is waited for, so the sink may be destroyed once this returns. From inside the sink's
  // own delivery it returns at once. Must not be called while holding a lock that the
  // sink's on_response takes.
  void cancel();
  bool open();

 private:
  VyCmdRspSink* const sink_;
  // Lock discipline: mutex_ guards the three fields below and is a leaf, never held while
  // the sink is called: the sink may cancel (this slot or others) from its own delivery,
  // and a plain mutex suffices. A delivery marks itself with its thread, and both a second
  // deliverer and a cancel from another thread wait on `idle_` until it ends.
  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;
  int depth_ = 0;  // deliveries in progress on `deliverer_` (a sink's call may nest one)
  std::thread::id deliverer_;
};

}  // namespace gw
