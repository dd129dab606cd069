// Diagnostic lines of the audio codec library go to the process console, as the media
// libraries print theirs. Text from outside is passed as an argument, never as the format.
#pragma once

namespace audiocodec {

void diag_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace audiocodec
