// What a download writes its frames into, chosen by the extension of the target: ".mp4"
// and ".avi" through the recording writer, ".wav" through the recording writer set to
// audio only, ".jpg", ".jpeg" and ".bmp" the bytes of the picture frames as they come.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "download/download_files.h"

namespace gw {

enum class WriterKind { Media = 0, Wav = 1, Picture = 2 };

// The writer kind of a file name by its extension, letter case ignored; none for any other.
std::optional<WriterKind> writer_kind(const std::string& name);

class DownloadWriter {
 public:
  // A frame's outcome: the writer's code, and whether it is a failure of the file itself
  // (full disk, a file that cannot be made or grow), which ends the download, rather than
  // the refusal of one frame, after which the download goes on.
  struct Result {
    int code = 0;
    bool file_failed = false;
  };

  virtual ~DownloadWriter() = default;
  // A whole video frame (40-byte head and picture), audio frame, or picture data frame
  // (12-byte head and data). Each is checked against its head by the caller.
  virtual Result video(const std::uint8_t* frame, int length) = 0;
  virtual Result audio(const std::uint8_t* frame, int length) = 0;
  virtual Result picture(const std::uint8_t* frame, int length) = 0;
  // Finishes the files: 0, or the writer's code when they could not be finished. Once.
  virtual int close() = 0;
};

// Opens a writer of `kind` on the first temporary file of `files` (made here), the split
// files it starts named through `files` too: 0 with `out` set, or the writer's code (the
// recording writer's open error, -1 when no file can be made).
int open_download_writer(WriterKind kind, DownloadFiles& files, std::unique_ptr<DownloadWriter>& out);

}  // namespace gw
