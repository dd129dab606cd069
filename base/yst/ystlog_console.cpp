// The part of the log console that the rest of the library needs today: closing it.
#include "ystlog_internal.h"
#include "yst/ystlog.h"

extern "C" {

void YSTLog_Close(void) {
  // Ends any character send still retrying towards a stalled client.
  ystlog::set_closing(true);
  ystlog::close_client();
  ystlog::free_buffer();
  ystlog::set_closing(false);
}

}  // extern "C"
