// The MP4 file of the MP4 writer over FFmpeg: video copied packet by packet with the
// parameter sets as extradata, audio from two sources resampled, mixed into stereo blocks
// and encoded with the container's default audio encoder (AAC) at 8000 Hz.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "mp4/parameter_sets.h"

namespace dremon {

struct MuxerState;

struct MuxerDeleter {
  void operator()(MuxerState* m) const;
};
using Muxer = std::unique_ptr<MuxerState, MuxerDeleter>;

struct VideoParams {
  bool hevc = false;
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> parameter_sets;  // Annex-B, for the extradata
  ProfileLevel profile_level;
};

// Creates the file (no symbolic link followed) and writes its header: 0, or -101 no
// output format for the name, -102 the file cannot be created, -103 no video stream,
// -104 no audio stream, -105 no encoder, -106 the encoder does not open, -107 the header
// cannot be written. Each failure prints its line; nothing is left open.
int openMuxer(const std::string& path, const VideoParams& video, Muxer& out);

enum class MediaKind { Video = 0, Audio = 1 };

struct MuxedFrame {
  std::span<const std::uint8_t> data;  // video payload, or 16-bit PCM
  std::uint32_t timestamp = 0;         // ms
  MediaKind kind = MediaKind::Video;
  int source = 0;    // audio: 0 device audio, 1 talk audio
  bool key = false;  // video
  int rate = 8000;   // audio input rate
  int channels = 1;  // audio input channels (interleaved)
};

// 0; video: -5 disk full, -3 invalid argument, other FFmpeg codes; audio: -112 encoding
// failed, -113 writing failed, -114 conversion failed. Audio before the first video packet,
// or without an audio stream, is dropped (1).
int writeMuxedFrame(MuxerState& m, const MuxedFrame& frame);

// Encodes what is pending (padded), drains the encoder, writes the trailer and closes the
// file: 0, or -5 / the FFmpeg code when the file could not be finished.
int closeMuxer(Muxer& m);

// libavformat's MP4 muxer keeps an entry per packet of each track until the trailer (64
// bytes in libavformat 59, grown 1024 entries at a time), and the trailer builds a table of
// up to 8 bytes per packet beside them: that is what a file's index costs in memory, and
// more than its tables take on disk. muxer_test weighs it against the library in use.
inline constexpr std::uint64_t kMuxerEntryBytes = 64 + 8;
inline constexpr std::uint64_t kMuxerEntryStep = 1024;

// What the open file holds: the bytes it takes on disk once finished (written, buffered,
// and its tables), and the muxer's index in memory.
struct MuxerHeld {
  std::uint64_t file_bytes = 0;
  std::uint64_t index_bytes = 0;
};
MuxerHeld muxerHeld(const MuxerState& m);

// FFmpeg's code of a failed write as the writer reports it.
int map_write_error(int averror);

}  // namespace dremon
