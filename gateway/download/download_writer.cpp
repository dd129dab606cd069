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

// MP4 and AVI through the recording writer; WAV likewise, set to audio only.
class RecorderWriter final : public DownloadWriter {
 public:
  RecorderWriter(WriterKind kind, bool avi, DownloadFiles& files) : kind_(kind), avi_(avi), files_(files) {}
  ~RecorderWriter() override { close(); }

  int open() {
    const std::string path = files_.create_next();
    if (path.empty()) return -1;
    if (const int rc = Dremon_Open(path.c_str(), &h_); rc != 0) {
      h_ = nullptr;
      return rc;
    }
    if (kind_ == WriterKind::Wav) Dremon_SetAudioOnly(h_);
    // Split files, should the writer start one, are temporary files too.
    Dremon_SetCreateFilePathCallback(h_, &RecorderWriter::name_split, this);
    return 0;
  }

  Result video(const std::uint8_t* frame, int length) override {
    errno = 0;
    const int rc = Dremon_PumpVideoFrame(h_, frame, length);
    const int err = errno;
    if (rc >= 0 || kind_ == WriterKind::Wav) return {rc, false};  // a WAV file takes no video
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
    errno = 0;
    const int rc = Dremon_PumpAudioFrame(h_, frame, length);
    const int err = errno;
    if (rc >= 0) return {rc, false};
    bool failed = disk_refused(err);
    if (avi_) {
      failed = failed || rc == -5 || rc == -1;
    } else if (kind_ == WriterKind::Media) {
      failed = failed || rc == -113;  // the encoded audio could not be written
    }
    return {rc, failed};
  }

  Result picture(const std::uint8_t*, int) override { return {}; }

  int close() override {
    if (!h_) return 0;
    errno = 0;
    const int rc = Dremon_Close(h_);
    h_ = nullptr;
    return rc;
  }

 private:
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
};

// The bytes of picture data frames, after their 12-byte head, as they come.
class PictureWriter final : public DownloadWriter {
 public:
  explicit PictureWriter(DownloadFiles& files) : files_(files) {}
  ~PictureWriter() override { close(); }

  int open() { return files_.create_next(&fd_).empty() ? -1 : 0; }

  Result video(const std::uint8_t*, int) override { return {}; }
  Result audio(const std::uint8_t*, int) override { return {}; }

  Result picture(const std::uint8_t* frame, int length) override {
    const std::uint8_t* p = frame + media::kMediaFrameHeadSize;
    std::size_t left = static_cast<std::size_t>(length) - media::kMediaFrameHeadSize;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {-1, true};
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  int close() override {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : -1;
  }

 private:
  DownloadFiles& files_;
  int fd_ = -1;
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
    auto w = std::make_unique<PictureWriter>(files);
    if (const int rc = w->open(); rc != 0) return rc;
    out = std::move(w);
    return 0;
  }
  const bool avi = text::iequals(file_extension(files.target()), ".avi");
  auto w = std::make_unique<RecorderWriter>(kind, avi, files);
  if (const int rc = w->open(); rc != 0) return rc;
  out = std::move(w);
  return 0;
}

}  // namespace gw
