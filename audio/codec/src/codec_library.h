// What one copy of the audio codec library holds for the whole process: its interface has
// no library handle, so every call reaches this one object through codec_library(). Every
// library that carries this code has its own copy (the symbols stay hidden), as each of
// the original libraries had.
#pragma once

#include <mutex>

#include "media/ffmpeg_log_lines.h"
#include "plugin_side.h"

namespace audiocodec {

// FFmpeg's log lines as this copy prints them (ffmpeg_log.cpp).
struct FfmpegRoute {
  FfmpegRoute();
  std::once_flag routed;  // this copy has offered its route once
  media::FfmpegLogLines lines;
};

// Lock order, outer to inner: a side's start-up count (held while its `init` runs), then
// that side's directory lock. The two sides never nest: a start-up of one never starts
// the other. The FFmpeg route's line lock is a leaf: only the console print runs under
// it, and the route is offered before a side's start-up, never under its count.
struct CodecLibrary {
  PluginSide decoder;
  PluginSide encoder;
  FfmpegRoute ffmpeg;
};

// The library's own (which lives for the process: FFmpeg may still log from another thread
// while the process ends), made on first use.
CodecLibrary& codec_library();

}  // namespace audiocodec
