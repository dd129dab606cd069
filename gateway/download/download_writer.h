// What a download writes its frames into, chosen by the extension of the target: ".mp4"
// and ".avi" through the recording writer, ".wav" through the recording writer set to
// audio only, ".jpg", ".jpeg" and ".bmp" the bytes of the picture frames as they come.
//
// A writer makes its first file only when it is given the first frame it can write, so a
// download whose relay sends nothing leaves nothing in the user's folder. An AVI recording
// that begins with sound is written as an audio-only AVI until its first picture: a
// recording with sound and no pictures keeps its sound, and one with pictures starts over
// with them (its sound waits for the first key frame, as the recorder has it).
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
  // (12-byte head and data). Each is checked against its head by the caller. Code 0 means
  // the frame is in the file; a positive code a frame dropped without a fault.
  virtual Result video(const std::uint8_t* frame, int length) = 0;
  virtual Result audio(const std::uint8_t* frame, int length) = 0;
  virtual Result picture(const std::uint8_t* frame, int length) = 0;
  // Finishes the files: 0, or the writer's code when they could not be finished. Once.
  virtual int close() = 0;
  // Whether the files held now took a frame of the file's kind (video or sound of a
  // recording, the sound of a WAV file, a picture's bytes): without one they are no file.
  virtual bool holds_media() const = 0;

  // What the writer holds by its own count: the bytes its files take on disk once finished
  // as they stand, and the memory that grows with the frames written (a recording's index,
  // kept until its file is finished).
  struct Held {
    std::uint64_t file_bytes = 0;
    std::uint64_t index_bytes = 0;
  };
  virtual Held held() const = 0;
};

// Makes a writer of `kind` whose files are named through `files` (none is made here): 0
// with `out` set. A file that cannot be made, or the recording writer's open error, is
// the answer of the first frame, as a failure of the file.
int open_download_writer(WriterKind kind, DownloadFiles& files, std::unique_ptr<DownloadWriter>& out);

}  // namespace gw
