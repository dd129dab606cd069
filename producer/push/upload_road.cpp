// Media for the producer's own uploader: video and audio of the IV inputs under Wireless and
// Adaptive transports, and their stream starts and stops.
#include "push.h"
#include "upload/uploader.h"

namespace zrp::push {

int uploadVideo(Instance* in, int idx, std::span<const uint8_t> frame, int key, uint16_t frameNo) {
  return upload::Uploader_WriteFrame(in->uploader.get(), "IV", idx, frame.data(), static_cast<int>(frame.size()), key,
                                     frameNo, 1);
}

int uploadAudio(Instance* in, int idx, std::span<const uint8_t> frame, uint16_t frameNo) {
  return upload::Uploader_WriteFrame(in->uploader.get(), "IA", idx, frame.data(), static_cast<int>(frame.size()), 0,
                                     frameNo, 0);
}

void uploadResolution(Instance* in, int idx, int pixels) {
  upload::Uploader_SetResolution(in->uploader.get(), idx, pixels);
}

void uploadStopVideo(Instance* in, int idx) { upload::Uploader_DeleteStream(in->uploader.get(), idx); }

int uploadStartStream(Instance* in, const std::string& type, int idx, const std::string& addr, const std::string& port,
                      const std::string& token) {
  return upload::Uploader_StartStream(in->uploader.get(), type.c_str(), idx, addr.c_str(), port.c_str(), token.c_str());
}

}  // namespace zrp::push
