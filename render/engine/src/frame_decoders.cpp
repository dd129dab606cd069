// The external decoder object of an instance: a decoder plug-in object in plug-in mode, a
// shared-memory client object in shared-memory mode; none with the built-in decoders.
#include "frame_decoders.h"

#include "plugin/csvd.h"
#include "shm/shm_client.h"

namespace render {

int make_frame_decoder(DecodeMode mode, int hw_accel, std::unique_ptr<framedec::FrameDecoder>& out) {
  out.reset();
  switch (mode) {
    case DecodeMode::kPlugin:
      return csvd::CSVD_Create(out, hw_accel);
    case DecodeMode::kSharedMemory:
      return shmdec::SHM_CSVD_Create(out, hw_accel);
    case DecodeMode::kBuiltIn:
      break;
  }
  return 0;
}

}  // namespace render
