// The AVI recording of one render instance (Belmar_StartRecord to Belmar_CloseRecord).
//
// The first file is the path given; later files are named base_0.avi, base_1.avi, ...
// (base: the path up to ".avi"). Only a key frame begins a file, so that every frame lands
// in one file or the next; the current file goes on until it. A new file is begun
//   - on a key frame, once the split period has passed since the last split (a period of
//     0 or below never splits by time);
//   - when the recorder refuses a frame for its format (another size or rate, or audio of
//     another block size, -2) or for AVI 1.0's 2 GiB (-4): a refused key frame goes into
//     the new file at once, any other frame makes the next key frame begin it;
//   - at an audio frame, when no video came for more than 10 s and the split period has
//     passed: the recording goes on in audio-only files, split by period, until a key
//     frame comes.
// A file that holds no frame when it is finished is removed; every other finished file
// gets its .lfi side file when side files are enabled.
// Each finished file gets its .lfi side file when side files are enabled.
//
// Lock discipline: lock_ (the instance's record lock) serialises the video step, the audio
// step and the record calls; under it only the AVI recorder (which takes its own global
// lock) and file creation are called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "avirecorder/avi_recorder.h"
#include "record/lfi_file.h"

namespace record {

struct Clock {
  std::function<std::uint32_t()> tick;  // monotonic ms, wrapping at 32 bits
  std::function<std::int64_t()> wall;   // seconds since 1970
};

// Longest record path taken; longer ones are refused, never cut.
inline constexpr std::size_t kMaxPath = 256;
inline constexpr std::uint32_t kVideoSilenceMs = 10000;

class Recording {
 public:
  explicit Recording(Clock clock) : clock_(std::move(clock)) {}
  ~Recording() { close(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // 0 recording (also when a recording was already on: nothing changes); -1 the path is
  // longer than 256 characters, its file name holds no ".avi", or the file cannot be
  // opened.
  int start(const std::string& path, int split_ms);
  // Ends the recording: the file is finished and its side file written.
  void close();
  // Enables side files with these values (cut to 31 and 7 characters).
  void set_lfi_info(const char* puid, int index, const char* res_type);

  // A video frame (40-byte head), an audio frame of the stream and a talk audio frame.
  void video(const std::uint8_t* frame, std::size_t length);
  void audio(const std::uint8_t* frame, std::size_t length);
  void call_audio(const std::uint8_t* frame, std::size_t length);

  // The side file of a snapshot whose path, extension cut, is `base`: begin and end now.
  void snapshot_side_file(std::string_view base);

  bool recording() const;

 private:
  // Opens base_N.avi with the next number (audio-only when asked): true when a file is
  // open afterwards.
  bool open_next(bool audio_only);
  // Finishes the open file, if any: removed when it holds nothing, else its side file.
  void close_file();
  void split(std::uint32_t now, bool audio_only);
  using Write = int (*)(AviRecorder*, const void*, int);
  // Writes an audio frame into the open file; a refusal for its format or the size limit
  // begins the next file (at once in audio-only files, else at the next key frame).
  void write_audio(Write write, const std::uint8_t* frame, std::size_t length);

  const Clock clock_;
  mutable std::mutex lock_;
  bool on_ = false;
  AviRecorder* rec_ = nullptr;
  bool audio_only_ = false;     // the open file takes audio only (no video for a while)
  bool split_pending_ = false;  // the next key frame begins the next file
  bool skip_to_key_ = false;    // a video frame was refused: the rest of its group too
  std::string base_;
  std::string file_;  // the open file's name
  int counter_ = 0;
  int split_ms_ = 0;
  std::uint32_t last_split_ = 0;
  std::uint32_t last_video_ = 0;
  std::int64_t begin_ = 0;  // the open file's begin, seconds since 1970
  bool lfi_enabled_ = false;
  LfiInfo lfi_;
};

}  // namespace record
