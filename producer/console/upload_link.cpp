// The console's reach into the upload: the producer's own uploader (there once it has
// registered) and the producer's tuning of the reliable-UDP sender.
#include "upload_link.h"

#include "upload/udp_sender.h"
#include "upload/uploader.h"
#include "yst/ystlog.h"

namespace zrp::console::upload {

void reportKRUC(Instance* in) { zrp::upload::Uploader_ReportKRUC(in->uploader.get()); }

void reportUploader(Instance* in) { zrp::upload::Uploader_Report(in->uploader.get()); }

void set(Instance* in, Setting s, int value) {
  zrp::upload::XRUTuning& t = in->uploadTuning;
  switch (s) {
    case Setting::FlowctrlMode:
      t.flowctrlMode = value;
      break;
    case Setting::TargetDelay:
      t.targetDelay = value;
      break;
    case Setting::MinDelay:
      t.minDelay = value;
      break;
    case Setting::DropRate:
      t.dropRate = value;
      break;
    case Setting::MaxSendBitrate:
      t.maxSendBitrate = value;
      break;
    case Setting::PacketLen:
      t.packetLen = value;
      break;
    case Setting::CBRate:
      t.cbRate = value;
      break;
  }
}

void setTransMode(Instance* in, int mode, int argc, const char* const* argv) {
  // The uploader logs why it refuses (no uploader yet, no destination, a bad number or size).
  if (zrp::upload::Uploader_SetTransMode(in->uploader.get(), mode, argc, argv) != 0) nprintf("stm refused.\r\n");
}

std::string rawSendDestination() { return zrp::upload::rawSenderDestination(); }

}  // namespace zrp::console::upload
