// FFmpeg's own lines (the media libraries decode and write through it) go into the
// gateway's log file at a matching level instead of onto stderr, which nobody reads while
// the gateway runs; repeats and floods are counted as media/ffmpeg_log_lines.h says.
// Installed before the media libraries start, it is the process's one route: the libraries
// see it in place and leave it.
#pragma once

namespace gw {

void route_ffmpeg_log_to_logger();

}  // namespace gw
