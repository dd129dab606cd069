#include "download/download_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/paths.h"
#include "dremon/dremon.h"
#include "media/media_frame_head.h"
#include "media/video_frame.h"
#include "text/compare.h"

namespace gw {

namespace {

// The errors of a write the disk refused. A frame the writer merely refuses makes no
// failing file call, so it never leaves one of these behind.
bool disk_refused(int err) { return err == ENOSPC || err == EFBIG || err == EDQUOT || err == EIO || err == EROFS; }

// The WAV writer's answer to a video frame, and the MP4 writer's to sound before its file.
constexpr int kNoVideo = -1;
constexpr int kNoFileYet = -9;
// The recorders' answer to a picture before the first key frame.
constexpr int kWaitsForKeyFrame = -3;
// A frame dropped without a fault.
constexpr int kNotWritten = 1;

// A key frame of the camera's own stream: one that can begin a recording's video.
bool begins_video(const std::uint8_t* frame, int length) {
  media::VideoFrame f;
  return media::read_video_frame({frame, static_cast<std::size_t>(length)}, f) == 0 && f.media.key &&
         f.video.producer_id == 1;
}

// MP4 and AVI through the recording writer; WAV likewise, set to audio only.
class RecorderWriter final : public DownloadWriter {
 public:
  RecorderWriter(WriterKind kind, bool avi, DownloadFiles& files) : kind_(kind), avi_(avi), files_(files) {}
  ~RecorderWriter() override { close(); }

  Result video(const std::uint8_t* frame, int length) override {
    if (kind_ == WriterKind::Wav) return {kNoVideo, false};  // a WAV file takes no video
    if (h_ && audio_only_) {
      // The first picture that can begin the video ends an AVI begun on sound alone: the
      // recording starts over with it, and the sound before it is dropped as the recorder
      // drops it. Other frames wait, as they would for the first key frame.
      if (!begins_video(frame, length)) return {kWaitsForKeyFrame, false};
      start_over();
    }
    if (!h_) {
      if (const int rc = open(false); rc != 0) return {rc, true};
    }
    errno = 0;
    const int rc = Dremon_PumpVideoFrame(h_, frame, length);
    const int err = errno;
    if (rc == 0) holds_media_ = true;
    if (rc >= 0) return {rc, false};
    bool failed = disk_refused(err);
    if (avi_) {
      // -5: the write failed; -1: the next file could not be made.
      failed = failed || rc == -5 || rc == -1;
    } else {
      // The frame's head was checked already, so -1 means the file could not be made or
      // written; -3 is a frame of another producer only while no file exists yet.
      media::VideoFrame f;
      const bool foreign =
          media::read_video_frame({frame, static_cast<std::size_t>(length)}, f) == 0 && f.video.producer_id != 1;
      failed = failed || !(rc == -3 && foreign);
    }
    return {rc, failed};
  }

  Result audio(const std::uint8_t* frame, int length) override {
    if (!h_) {
      // An MP4 file begins at a key frame: sound before it has no file to go to.
      if (kind_ == WriterKind::Media && !avi_) return {kNoFileYet, false};
      if (const int rc = open(avi_); rc != 0) return {rc, true};
    }
    errno = 0;
    const int rc = Dremon_PumpAudioFrame(h_, frame, length);
    const int err = errno;
    if (rc == 0) holds_media_ = true;
    if (rc >= 0) return {rc, false};
    bool failed = disk_refused(err);
    if (avi_) {
      failed = failed || rc == -5 || rc == -1;
    } else if (kind_ == WriterKind::Media) {
      failed = failed || rc == -113;  // the encoded audio could not be written
    }
    return {rc, failed};
  }

  Result picture(const std::uint8_t*, int) override { return {kNotWritten, false}; }  // a recording holds none

  int close() override {
    if (!h_) return 0;
    errno = 0;
    const int rc = Dremon_Close(h_);
    h_ = nullptr;
    return rc;
  }

  bool holds_media() const override { return holds_media_; }

  Held held() const override {
    Held h;
    unsigned long long file = 0, index = 0;
    if (h_ && Dremon_GetHeldBytes(h_, &file, &index) == 0) {
      h.file_bytes = file;
      h.index_bytes = index;
    }
    return h;
  }

 private:
  // Opens the recording writer on the first temporary file; `audio_only` for a WAV file,
  // and for an AVI begun on sound. 0, or -1 when no file can be made, or the writer's code.
  int open(bool audio_only) {
    const std::string path = files_.create_next();
    if (path.empty()) return -1;
    if (const int rc = Dremon_Open(path.c_str(), &h_); rc != 0) {
      h_ = nullptr;
      return rc;
    }
    audio_only_ = audio_only || kind_ == WriterKind::Wav;
    if (audio_only_) Dremon_SetAudioOnly(h_);
    // Split files, should the writer start one, are temporary files too.
    Dremon_SetCreateFilePathCallback(h_, &RecorderWriter::name_split, this);
    return 0;
  }

  void start_over() {
    close();
    files_.reset();
    holds_media_ = false;
    audio_only_ = false;
  }

  static int name_split(hDremon, char* buffer, void* user) {
    auto* self = static_cast<RecorderWriter*>(user);
    std::string path = self->files_.create_next();
    // Refused, the recorder would make a numbered name of its own beside the temporary file;
    // a name below that temporary file (a regular file) cannot be made at all, so the
    // recorder's file fails there and nothing is left behind.
    if (path.empty()) path = self->files_.first_temporary() + "/split";
    if (path.size() <= 6 || path.size() >= 1024) return -1;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }

  WriterKind kind_;
  bool avi_;
  DownloadFiles& files_;
  hDremon h_ = nullptr;
  bool audio_only_ = false;
  bool holds_media_ = false;
};

// The bytes of picture data frames, after their 12-byte head, as they come.
class PictureWriter final : public DownloadWriter {
 public:
  explicit PictureWriter(DownloadFiles& files) : files_(files) {}
  ~PictureWriter() override { close(); }

  Result video(const std::uint8_t*, int) override { return {kNotWritten, false}; }
  Result audio(const std::uint8_t*, int) override { return {kNotWritten, false}; }

  Result picture(const std::uint8_t* frame, int length) override {
    const std::uint8_t* p = frame + media::kMediaFrameHeadSize;
    std::size_t left = static_cast<std::size_t>(length) - media::kMediaFrameHeadSize;
    if (left == 0) return {kNotWritten, false};
    if (fd_ < 0 && files_.create_next(&fd_).empty()) return {-1, true};
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {-1, true};
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    holds_media_ = true;
    written_ += static_cast<std::uint64_t>(length) - media::kMediaFrameHeadSize;
    return {};
  }

  int close() override {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : -1;
  }

  bool holds_media() const override { return holds_media_; }
  Held held() const override { return {written_, 0}; }

 private:
  DownloadFiles& files_;
  int fd_ = -1;
  bool holds_media_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace

std::optional<WriterKind> writer_kind(const std::string& name) {
  const std::string ext = file_extension(name);
  if (text::iequals(ext, ".mp4") || text::iequals(ext, ".avi")) return WriterKind::Media;
  if (text::iequals(ext, ".wav")) return WriterKind::Wav;
  if (text::iequals(ext, ".jpg") || text::iequals(ext, ".jpeg") || text::iequals(ext, ".bmp"))
    return WriterKind::Picture;
  return std::nullopt;
}

int open_download_writer(WriterKind kind, DownloadFiles& files, std::unique_ptr<DownloadWriter>& out) {
  if (kind == WriterKind::Picture) {
    out = std::make_unique<PictureWriter>(files);
    return 0;
  }
  const bool avi = text::iequals(file_extension(files.target()), ".avi");
  out = std::make_unique<RecorderWriter>(kind, avi, files);
  return 0;
}

}  // namespace gw
