// The diagnostic print of the audio libraries: text lines on the process console. Each
// library carries its own copy; tests may divert the lines of theirs.
#pragma once

#include <string_view>

namespace audiodev {

// Writes one piece of text as it stands (the caller supplies its line ending).
void diag_print(std::string_view text);
// printf-style; the format is always the caller's own literal.
void diag_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the text goes instead of standard output; nullptr restores standard output.
using DiagSink = void (*)(void* user, std::string_view text);
void set_diag_sink(DiagSink sink, void* user);

}  // namespace audiodev
