// The exported Belmar_* calls: the API lock, the handle check, then the instance's own
// operation. Pumping video and closing release the API lock before they wait for a video
// step, so that a callback may call the library.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "belmar/belmar.h"
#include "belmar/belmar_planes.h"
#include "library.h"
#include "render/audio_side.h"
#include "render/console.h"
#include "render/instance.h"
#include "snapshot/snapshot.h"

namespace {

using render::Instance;

// The handle is the Instance pointer that Belmar_Open handed to the caller; it is cast back with
// no lookup, so null is the only bad handle the calls catch.
Instance* instance_of(hBelmar h) { return reinterpret_cast<Instance*>(h); }

// How long Belmar_SnapshotMem waits for the next picture.
constexpr std::chrono::milliseconds kSnapshotMemWait{5000};

// Runs op on the instance under the API lock; `none` for a null handle.
template <class R, class Op>
R locked(hBelmar h, R none, Op op) {
  // The lock is taken before the null check, so even a null handle waits for a call in progress;
  // op runs wholly under the lock, which is why pumping video and memory snapshots take the lock
  // by hand instead of using this.
  std::lock_guard<std::mutex> api(belmar::api_lock());
  // A null handle returns the caller's chosen default, such as -1 for calls with a status and 0
  // for most counters.
  if (!h) return none;
  return op(*instance_of(h));
}

// Form for calls with no result: a null handle is ignored.
template <class Op>
void locked(hBelmar h, Op op) {
  std::lock_guard<std::mutex> api(belmar::api_lock());
  if (h) op(*instance_of(h));
}

}  // namespace

extern "C" {

// --- life cycle -------------------------------------------------------------------------

BELMAR_API int Belmar_Open(hBelmar* out) {
  std::lock_guard<std::mutex> api(belmar::api_lock());
  // A null out pointer fails with -1 before anything is made; otherwise *out is null after every
  // failure.
  if (!out) return -1;
  *out = nullptr;
  std::unique_ptr<Instance> inst;
  // Anything Instance::open left in inst on failure is destroyed when inst leaves scope, and its
  // code is returned as is.
  const int r = Instance::open(belmar::decode_mode(), inst);
  // Ownership passes to the caller through the handle; only Belmar_Close deletes it.
  if (r == 0) *out = reinterpret_cast<hBelmar>(inst.release());
  return r;
}

BELMAR_API void Belmar_Close(hBelmar h) {
  // A null handle returns without taking the lock; after this call the handle dangles and must not
  // reach any Belmar_* call.
  if (!h) return;
  {
    // Under the API lock, so that a Belmar_SnapshotMem is either counted as waiting (and
    // woken now) or sees the instance closing.
    std::lock_guard<std::mutex> api(belmar::api_lock());
    instance_of(h)->snapshots().begin_close();
  }
  // Without the API lock: closing waits for the instance's threads, whose callbacks may
  // be in the library at that moment.
  delete instance_of(h);
}

// --- pumping ----------------------------------------------------------------------------

BELMAR_API int Belmar_PumpVideoFrame(hBelmar h, const void* frame, int length) {
  // Checked before the lock, so these cases return -1 without waiting for other calls.
  if (!h || !frame || length < 0) return -1;
  Instance& inst = *instance_of(h);
  Instance::VideoPump pump;
  {
    std::lock_guard<std::mutex> api(belmar::api_lock());
    // Queuing copies the frame under the lock and returns the result together with what is left to
    // do.
    pump = inst.queue_video(static_cast<const std::uint8_t*>(frame), static_cast<std::size_t>(length));
  }
  // Runs after the lock is released, since it may deliver the first picture's callback, which is
  // free to call the library.
  inst.finish_video_pump(pump);
  return pump.result;
}

BELMAR_API int Belmar_PumpAudioFrame(hBelmar h, const void* frame, int length) {
  // The head size is checked first, so a 20-byte frame gets -1 even with a null handle; a null
  // handle with a full frame also gets -1.
  if (!frame || length < static_cast<int>(render::kAudioHeadSize)) return -1;
  return locked(h, -1, [&](Instance& i) {
    return i.audio().pump(static_cast<const std::uint8_t*>(frame), static_cast<std::size_t>(length));
  });
}

BELMAR_API void Belmar_PumpCallAudioFrame(hBelmar h, const void* frame, int length) {
  // Talk audio goes only into an open AVI recording (its second audio stream).
  if (!frame || length <= 0) return;
  // There is no result, so a null handle goes unnoticed by the caller.
  locked(h, [&](Instance& i) {
    i.recording().call_audio(static_cast<const std::uint8_t*>(frame), static_cast<std::size_t>(length));
  });
}

// --- outputs ----------------------------------------------------------------------------

BELMAR_API void Belmar_SetVideoCallBack(hBelmar h, Belmar_VideoCallBack cb, void* user, int type) {
  locked(h, [&](Instance& i) { i.set_video_callback(cb, user, type); });
}

BELMAR_API void Belmar_SetAudioCallBack(hBelmar h, Belmar_AudioCallBack cb, void* user) {
  locked(h, [&](Instance& i) { i.audio().set_callback(cb, user); });
}

BELMAR_API void Belmar_SetDisplayCallBack(hBelmar h, Belmar_DisplayCallBack cb, void* user) {
  // The public surface is handed out as the internal DrawSurface, so their sizes must match; a
  // size change to either fails the build.
  static_assert(sizeof(BelmarDrawSurface) == sizeof(render::display::DrawSurface));
  locked(h, [&](Instance& i) { i.display().set_draw_callback(cb, user); });
}

BELMAR_API void Belmar_StartVideo(hBelmar h) {
  // Start and stop set the flag to 1 or 0 and return at once; they do not wait for the threads to
  // act on it.
  locked(h, [](Instance& i) { i.settings().video_on.store(1); });
}

BELMAR_API void Belmar_StopVideo(hBelmar h) {
  locked(h, [](Instance& i) { i.settings().video_on.store(0); });
}

BELMAR_API void Belmar_StartAudio(hBelmar h) {
  locked(h, [](Instance& i) { i.settings().audio_on.store(1); });
}

BELMAR_API void Belmar_StopAudio(hBelmar h) {
  locked(h, [](Instance& i) { i.settings().audio_on.store(0); });
}

BELMAR_API void Belmar_EnableRefresh(hBelmar h, int on) {
  // Stored as given, not turned into 0 or 1 as the display flags are.
  locked(h, [&](Instance& i) { i.settings().refresh.store(on); });
}

BELMAR_API void Belmar_Refresh(hBelmar h) {
  locked(h, [](Instance& i) { i.refresh(); });
}

// --- display ----------------------------------------------------------------------------

BELMAR_API int Belmar_SetWindow(hBelmar h, void* window) {
  return locked(h, -1, [&](Instance& i) {
    const int r = i.display().set_window(window);
    // The window id is cast through uintptr_t to int for the log line, printed with the result.
    render::console_line("Displayer_SetWindow Displayer_SetWindow %d %d.\r\n",
                         static_cast<int>(reinterpret_cast<std::uintptr_t>(window)), r);
    return r;
  });
}

BELMAR_API int Belmar_SetMonitor(hBelmar h, int index, int originX, int originY) {
  // The header gives -6 for a monitor index out of range.
  return locked(h, -1, [&](Instance& i) { return i.display().set_monitor(index, originX, originY); });
}

BELMAR_API int Belmar_SetDDraw(hBelmar h, int on) {
  return locked(h, -1, [&](Instance& i) {
    const int r = i.display().set_ddraw(on != 0);
    render::console_line("Belmar_SetDDraw Displayer_SetDDraw %d %d.\r\n", on, r);
    return r;
  });
}

BELMAR_API int Belmar_IsDDraw(hBelmar h) {
  // A null handle reads as 0, the same as DDraw off.
  return locked(h, 0, [](Instance& i) { return i.display().ddraw() ? 1 : 0; });
}

BELMAR_API void Belmar_SetFixAspectRatio(hBelmar h, int on) {
  locked(h, [&](Instance& i) { i.display().set_fix_aspect(on != 0); });
}

BELMAR_API void Belmar_SetAutoFixAspectRatio(hBelmar h, int on) {
  locked(h, [&](Instance& i) { i.display().set_auto_fix_aspect(on != 0); });
}

BELMAR_API void Belmar_SetRotateMode(hBelmar h, int mode) {
  locked(h, [&](Instance& i) { i.display().set_rotate(mode); });
}

BELMAR_API void Belmar_SetDestRect(hBelmar h, int x, int y, int width, int height) {
  locked(h, [&](Instance& i) { i.display().set_dest_rect({x, y, width, height}); });
}

BELMAR_API void Belmar_SetSrcRect(hBelmar h, int x, int y, int width, int height) {
  locked(h, [&](Instance& i) { i.display().set_src_rect({x, y, width, height}); });
}

// --- pacing and state -------------------------------------------------------------------

BELMAR_API void Belmar_SetPlayMode(hBelmar h, int mode) {
  // Stored unchecked: values other than 0 and 1 are kept as is.
  locked(h, [&](Instance& i) { i.settings().play_mode.store(mode); });
}

BELMAR_API int Belmar_GetPlayMode(hBelmar h) {
  // -1 for a null handle, distinct from both modes.
  return locked(h, -1, [](Instance& i) { return i.settings().play_mode.load(); });
}

BELMAR_API void Belmar_SetSpeed(hBelmar h, int speed) {
  // Speed is an exponent: in playback 1 plays twice as fast and -1 half as fast; it is stored
  // unchecked.
  locked(h, [&](Instance& i) { i.settings().speed.store(speed); });
}

BELMAR_API int Belmar_GetSpeed(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.settings().speed.load(); });
}

BELMAR_API void Belmar_SetSync(hBelmar h, int on) {
  locked(h, [&](Instance& i) { i.settings().sync.store(on); });
}

BELMAR_API int Belmar_IsSync(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.settings().sync.load(); });
}

BELMAR_API void Belmar_SetBufferTime(hBelmar h, int ms) {
  // Milliseconds of video to keep queued in real-time mode.
  locked(h, [&](Instance& i) { i.settings().buffer_time.store(ms); });
}

BELMAR_API int Belmar_GetVideoBufferBytes(hBelmar h, int* maxBytes) {
  // The maximum is written before the lock and even for a null handle, since it is a constant; the
  // queued byte count is narrowed to int.
  if (maxBytes) *maxBytes = static_cast<int>(render::kMaxVideoQueueBytes);
  return locked(h, 0, [](Instance& i) { return static_cast<int>(i.video_bytes()); });
}

BELMAR_API int Belmar_GetAudioBufferFrames(hBelmar h, int* maxFrames) {
  if (maxFrames) *maxFrames = render::kMaxAudioFrames;
  // The same count as Belmar_GetAudioListLen.
  return locked(h, 0, [](Instance& i) { return i.audio().queued_frames(); });
}

BELMAR_API int Belmar_GetVideoListLen(hBelmar h) {
  // Counts frames, where Belmar_GetVideoBufferBytes counts bytes.
  return locked(h, 0, [](Instance& i) { return i.video_frames(); });
}

BELMAR_API int Belmar_GetAudioListLen(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.audio().queued_frames(); });
}

BELMAR_API int Belmar_GetLatestPlayVideoTimeStamp(hBelmar h, uint32_t* ms) {
  return locked(h, -1, [&](Instance& i) {
    // ms is written only on success and may be null; the header gives -5 while nothing has played
    // yet.
    std::uint32_t ts = 0;
    const int r = i.latest_video_ts(ts);
    if (r == 0 && ms) *ms = ts;
    return r;
  });
}

BELMAR_API int Belmar_GetLatestPlayAudioTimeStamp(hBelmar h, uint32_t* ms) {
  return locked(h, -1, [&](Instance& i) {
    // The same shape as the video timestamp call.
    std::uint32_t ts = 0;
    const int r = i.latest_audio_ts(ts);
    if (r == 0 && ms) *ms = ts;
    return r;
  });
}

// This and the counters and rates below report 0 for a null handle, which a caller cannot tell
// from a real 0.
BELMAR_API int Belmar_GetVADelta(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.va_delta(); });
}

BELMAR_API int Belmar_GetSilenceAudioFrameNum(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.silence_frames(); });
}

BELMAR_API int Belmar_GetDropAudioFrameNum(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.dropped_audio_frames(); });
}

BELMAR_API int Belmar_GetFrameRateReal(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.frame_rate_real(); });
}

BELMAR_API int Belmar_GetFrameRate(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.frame_rate(); });
}

BELMAR_API int Belmar_GetBitRateReal(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.bit_rate_real(); });
}

BELMAR_API int Belmar_GetBitRate(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.bit_rate(); });
}

// --- audio device -----------------------------------------------------------------------

BELMAR_API void Belmar_SetAudioLRChannel(hBelmar h, int mode) {
  locked(h, [&](Instance& i) { i.audio().set_channel_mode(mode); });
}

BELMAR_API int Belmar_GetVolume(hBelmar h) {
  return locked(h, 0, [](Instance& i) { return i.audio().volume(); });
}

BELMAR_API void Belmar_SetVolume(hBelmar h, int volume) {
  locked(h, [&](Instance& i) { i.audio().set_volume(volume); });
}

// --- decoding ---------------------------------------------------------------------------

BELMAR_API int Belmar_EnableHA(hBelmar h, int on) {
  // The flag goes to the decoder plug-in or the decoder server, made again with it; the
  // built-in decoders have no use for it.
  return locked(h, -1, [&](Instance& i) { return i.enable_hw_accel(on); });
}

// --- snapshots and recording ------------------------------------------------------------

BELMAR_API int Belmar_Snapshot(hBelmar h, const char* path) {
  return locked(h, -1, [&](Instance& i) {
    // A null path is taken as empty and logged as "(null)".
    const std::string_view p = path ? path : "";
    const snapshot::Kind kind = snapshot::kind_of(p);
    if (kind == snapshot::Kind::kNone) {
      render::console_line("Belmar_Snapshot pszFileName unknown file type:%s\r\n", path ? path : "(null)");
      return -1;
    }
    // Longer paths are refused rather than cut to another file's name.
    if (p.size() > snapshot::kMaxPath) return -1;
    // Only the request is recorded here; 0 means the next picture will be saved, not that the file
    // exists yet.
    i.snapshots().request_file(std::string(p), kind);
    return 0;
  });
}

BELMAR_API int Belmar_SnapshotMem(hBelmar h, unsigned char* buffer, int* length, int reserved, int* width,
                                  int* height) {
  (void)reserved;
  // Checked before the lock and the handle, so a null buffer gives -9 even with a null handle.
  if (!length || !buffer) {
    render::console_line("Belmar_SnapshotMem piBufferLen is null.\r\n");
    return -9;
  }
  Instance* inst = nullptr;
  {
    std::lock_guard<std::mutex> api(belmar::api_lock());
    if (!h) return -1;
    inst = instance_of(h);
    // Marking under the lock is what lets Belmar_Close see and wake this waiter; any nonzero
    // result returns without waiting.
    if (const int r = inst->snapshots().mark_memory(); r != 0) return r;
  }
  // Without the API lock: the video step serves the request, and Belmar_Close wakes this
  // wait and waits for it to end before it frees the instance.
  return inst->snapshots().wait_memory(buffer, length, width, height, kSnapshotMemWait);
}

BELMAR_API int Belmar_StartRecord(hBelmar h, const char* path, int splitMs) {
  // A null path is passed on as empty; per the header, splitMs <= 0 turns off splitting by time.
  return locked(h, -1, [&](Instance& i) { return i.recording().start(path ? path : "", splitMs); });
}

BELMAR_API void Belmar_CloseRecord(hBelmar h) {
  locked(h, [](Instance& i) { i.recording().close(); });
}

BELMAR_API void Belmar_SetLfiFileInfo(hBelmar h, const char* puid, int index, const char* resType) {
  // Both strings are passed on as given, null included.
  locked(h, [&](Instance& i) { i.recording().set_lfi_info(puid, index, resType); });
}

}  // extern "C"
