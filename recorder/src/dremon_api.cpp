// The exports: start-up and clean-up, open (the writer chosen by the file name's extension),
// the calls that pass straight to the writer's operations, and what the writer holds.
#include <memory>
#include <new>

#include "dremon/dremon.h"
#include "dremon_impl_ffmpeg.h"
#include "dremon_impl_glenmor.h"
#include "dremon_impl_wav.h"
#include "file_naming.h"

namespace {

// Each writer is made with nothrow new, so a failed allocation gives an empty pointer that
// Dremon_Open turns into -1. The final return is reached only for a kind outside the three cases.
std::unique_ptr<DremonImpl> make_writer(dremon::WriterKind kind) {
  switch (kind) {
    case dremon::WriterKind::Mp4:
      return std::unique_ptr<DremonImpl>(new (std::nothrow) DremonImpl_ffmpeg);
    case dremon::WriterKind::Wav:
      return std::unique_ptr<DremonImpl>(new (std::nothrow) DremonImpl_wav);
    case dremon::WriterKind::Avi:
      return std::unique_ptr<DremonImpl>(new (std::nothrow) DremonImpl_Glenmor);
  }
  return nullptr;
}

const std::uint8_t* as_bytes(const void* frame) { return static_cast<const std::uint8_t*>(frame); }

}  // namespace

extern "C" {

// Starts the AVI recorder before the MP4 writer's audio decoder set. Both results are ignored, so
// the call answers 0 whatever they do.
DREMON_API int Dremon_Startup(const char* pluginDir) {
  DremonImpl_Glenmor::startup(pluginDir);
  DremonImpl_ffmpeg::startup(pluginDir);
  return 0;
}

DREMON_API void Dremon_Cleanup(void) {
  DremonImpl_Glenmor::cleanup();
  DremonImpl_ffmpeg::cleanup();
}

// The writer is held by a unique_ptr until its open succeeds, so a failed open destroys it through
// the virtual destructor and leaves *out untouched. Only on 0 does the caller own the handle.
// Example: "clip.MP4" makes the MP4 writer, while "clip.txt" returns -1 before anything is made.
DREMON_API int Dremon_Open(const char* path, hDremon* out) {
  if (!path || !out) return -1;
  const auto kind = dremon::writer_for_path(path);
  if (!kind) return -1;
  std::unique_ptr<DremonImpl> writer = make_writer(*kind);
  if (!writer) return -1;
  if (const int rc = writer->open(path); rc != 0) return rc;
  *out = writer.release();
  return 0;
}

// close runs before delete so that its code (a file that could not be finished) reaches the
// caller. The handle is freed even when close fails and must not be used again.
DREMON_API int Dremon_Close(hDremon h) {
  if (!h) return -1;
  const int rc = h->close();
  delete h;
  return rc;
}

DREMON_API int Dremon_PumpVideoFrame(hDremon h, const void* frame, int length) {
  return h ? h->pumpVideoFrame(as_bytes(frame), length) : -1;
}

DREMON_API int Dremon_PumpAudioFrame(hDremon h, const void* frame, int length) {
  return h ? h->pumpAudioFrame(as_bytes(frame), length) : -1;
}

DREMON_API int Dremon_PumpCallAudioFrame(hDremon h, const void* frame, int length) {
  return h ? h->pumpCallAudioFrame(as_bytes(frame), length) : -1;
}

DREMON_API int Dremon_SetAudioOnly(hDremon h) { return h ? h->setAudioOnly() : -1; }

DREMON_API int Dremon_SetMaxFileLength(hDremon h, unsigned int seconds) {
  return h ? h->setMaxFileLength(seconds) : -1;
}

DREMON_API int Dremon_SetPrivateData(hDremon h, const char* text) { return h ? h->setPrivateData(text) : -1; }

DREMON_API int Dremon_SetCreateFilePathCallback(hDremon h, CreateFilePathCallback callback, void* user) {
  if (!h) return -1;
  h->setCreateFilePathCallback(callback, user);
  return 0;
}

// Both sizes come from one call to held, so they describe the same moment.
DREMON_API int Dremon_GetHeldBytes(hDremon h, unsigned long long* fileBytes, unsigned long long* indexBytes) {
  if (!h) return -1;
  const DremonImpl::Held held = h->held();
  if (fileBytes) *fileBytes = held.file_bytes;
  if (indexBytes) *indexBytes = held.index_bytes;
  return 0;
}

}  // extern "C"
