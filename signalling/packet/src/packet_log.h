// The packet library's one log line (to the function set with llNKPacket_SetLogFn).
#pragma once

namespace nkpkt {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nkpkt
