// FFmpeg's log, routed into the media libraries' own diagnostic lines (the console lines
// every media library prints) instead of FFmpeg's default writer on stderr. Errors and
// warnings become one line each, "FFmpeg error: [aac @ 0x...] text." or "FFmpeg warning:
// ..."; informational and debugging lines are dropped; a line that repeats the previous
// one is counted instead of printed again, and at most 20 lines a second go out, the rest
// counted (a device sending broken audio would otherwise print a line per frame).
//
// FFmpeg's log callback is one per process, while each library that links this code
// carries its own copy: the first copy to route sets a marker in FFmpeg's own log flags,
// and every later call (of any copy) leaves that route in place.
#pragma once

namespace audiocodec {

void route_ffmpeg_log();

}  // namespace audiocodec
