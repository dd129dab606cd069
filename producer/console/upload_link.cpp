// The console's reach into the upload: the producer's own uploader (there once it has
// registered) and the process-wide tuning of the reliable-UDP sender.
#include "upload_link.h"

#include "upload/settings.h"
#include "upload/udp_sender.h"
#include "upload/uploader.h"
#include "yst/ystlog.h"

namespace zrp::console::upload {

void reportKRUC(Instance* in) { zrp::upload::Uploader_ReportKRUC(in->uploader.get()); }

void reportUploader(Instance* in) { zrp::upload::Uploader_Report(in->uploader.get()); }

void set(Setting s, int value) {
  using namespace zrp::upload;
  switch (s) {
    case Setting::FlowctrlMode:
      g_XRU_iFlowctrlMode.store(value);
      break;
    case Setting::TargetDelay:
      g_XRU_iTargetDelay.store(value);
      break;
    case Setting::MinDelay:
      g_XRU_iMinDelay.store(value);
      break;
    case Setting::DropRate:
      g_XRU_iDropRate.store(value);
      break;
    case Setting::MaxSendBitrate:
      g_XRU_iMaxSendBitrate.store(value);
      break;
    case Setting::PacketLen:
      g_XRU_iXRUPacketLen.store(value);
      break;
    case Setting::CBRate:
      g_XRU_iCBRate.store(value);
      break;
  }
}

void setTransMode(Instance* in, int mode, int argc, const char* const* argv) {
  // The uploader logs why it refuses (no uploader yet, no destination, a bad number or size).
  if (zrp::upload::Uploader_SetTransMode(in->uploader.get(), mode, argc, argv) != 0) nprintf("stm refused.\r\n");
}

std::string rawSendDestination() { return zrp::upload::rawSenderDestination(); }

}  // namespace zrp::console::upload
