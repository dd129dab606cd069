#pragma once

namespace nkmsg_detail {

// Formats one line (CR LF appended) and hands it to the sink, if any.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Strict decimal integer: optional '-', digits only, within int. False otherwise.
bool parse_int(const char* text, int* out);

}  // namespace nkmsg_detail
