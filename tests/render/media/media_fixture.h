// Test clips for the render tests, made at test time by media/make_clip.py with Debian's
// ffmpeg: the clip's frames with their 40-byte heads, and FFmpeg's own decode of every
// picture (packed I420), plain and turned by 180 degrees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rendertest {

struct ClipSpec {
  std::string codec = "h265";  // or "h264"
  int width = 320;
  int height = 240;
  double seconds = 2;
  int slices = 1;
  int codec_value = 0;  // 0: 3 for H.264, 6 for H.265
  int head_width = 0;   // 0: the picture's own size in the heads
  int head_height = 0;
  std::vector<int> turn;           // frames flagged "upside down"
  std::string source = "testsrc";  // or "smptebars"
  std::string params;              // encoder parameters beside the clip's own, e.g. "ref=16"
  std::string sps;                 // "FIELD=VALUE": a field of every SPS rewritten after encoding
};

using Bytes = std::vector<std::uint8_t>;

struct Clip {
  int width = 0;
  int height = 0;
  std::vector<Bytes> frames;    // one access unit each, timestamps 40 ms apart from 0
  std::vector<Bytes> pictures;  // FFmpeg's decode, one per frame
  std::vector<Bytes> turned;    // the same through hflip,vflip
};

// Makes the clip; on failure the result has no frames (and the reason is printed).
Clip make_clip(const ClipSpec& spec);

// Media audio frames of a 440 Hz tone, 2 s, made by tests/peers/media/audio_clips.py
// (codec g711a, g711u, amr, aac8, aac16, aac48 or opus), timestamps from 0; none on failure.
std::vector<Bytes> make_audio(const std::string& codec);

}  // namespace rendertest
