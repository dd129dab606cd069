// The front ends' message formatting: printf's output, with the common conversions done
// by hand.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace vylog {

// Writes into `buf` (`size` > 0) exactly what vsnprintf(buf, size, fmt, ap) writes. The
// plain conversions a log line uses (%d %i %u %x %X %s %c %p %%, with l, ll or z) are
// done here; a format holding anything else (flags, widths, precisions, floating point,
// wide text, %n) goes to vsnprintf whole. Returns the length of the text written up to its
// first zero byte (strlen(buf)).
std::size_t format_message(char* buf, std::size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

}  // namespace vylog
