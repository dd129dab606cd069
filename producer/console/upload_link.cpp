// The console's reach into the upload. The reliable-UDP upload is not part of this producer
// yet: its reports and settings answer that they are not there.
#include "upload_link.h"

#include "core/settings.h"
#include "yst/ystlog.h"

namespace zrp::console::upload {

void reportKRUC(Instance*) { nprintf("kruc: the upload is not built into this producer.\r\n"); }
void reportUploader(Instance*) { nprintf("asu: the upload is not built into this producer.\r\n"); }
void set(Setting, int) {}
void setTransMode(Instance*, int, int, const char* const*) {
  nprintf("stm: the upload is not built into this producer.\r\n");
}
std::string rawSendDestination() {
  return settings::textSetting("raw_sender_destination", "ZRP_RAW_SENDER_DESTINATION", settings::defaultPath());
}

}  // namespace zrp::console::upload
