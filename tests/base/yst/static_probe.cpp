// A stand-in for a library that carries the static copy (as the media producer does).
#include "yst/dns.h"
#include "yst/ystlog.h"

extern "C" __attribute__((visibility("default"))) int ProbeLib_Run(void) {
  int r = YST_Startup();
  xprintf("probe %d\r\n", r);
  DNS_QueryIP("127.0.0.1");
  return YST_Cleanup();
}
