// FFmpeg's log, routed into the media libraries' own diagnostic lines (the console lines
// every media library prints) instead of FFmpeg's default writer on stderr. Errors and
// warnings become one line each, "FFmpeg error: [aac @ 0x...] text." or "FFmpeg warning:
// ..."; the counts of repeated and left-out lines (media/ffmpeg_log_lines.h) become
// "FFmpeg: the last line came 3 more times." and "FFmpeg: 5 lines left out.".
//
// FFmpeg's log callback is one per process, while each library that links this code
// carries its own copy: the first copy to route sets a marker in FFmpeg's own log flags,
// and every later call (of any copy) leaves that route in place.
#pragma once

namespace audiocodec {

void route_ffmpeg_log();

}  // namespace audiocodec
