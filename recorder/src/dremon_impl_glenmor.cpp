/*
 * Wraps an AVI recorder handle, opening a fresh one on each name from createFilePath and adding
 * each finished file's size to a running total. Video frames drive the split: the SplitClock takes
 * its start from the first frame's seconds, and once the split is due the next key frame closes
 * the file and opens the next one. Any write the recorder refuses with -4 also moves on to the
 * next file and retries the same frame there. held adds the live recorder's sizes to the finished
 * total.
 */
#include "dremon_impl_glenmor.h"

#include "media/bytes.h"
#include "media/video_frame.h"
#include "safe_file.h"

DremonImpl_Glenmor::~DremonImpl_Glenmor() { closeRecorder(); }

int DremonImpl_Glenmor::openNext() {
  const auto name = createFilePath(path_);
  // The recorder follows links: a link at the final name is refused here.
  if (!name || dremon::is_symlink(*name)) return -1;
  AviRecorder* rec = nullptr;
  if (AviRecorder_Open(name->c_str(), &rec) != 0) return -1;
  if (audioOnly_) AviRecorder_SetAudioOnly(rec, 1);
  recorder_ = rec;
  return 0;
}

// The size is read before closing because the handle is gone afterwards. A failed size query
// leaves the total unchanged, but the file is still closed.
int DremonImpl_Glenmor::closeRecorder() {
  if (!recorder_) return 0;
  unsigned long long bytes = 0;
  if (AviRecorder_GetSizes(recorder_, &bytes, nullptr) == 0) finishedBytes_ += bytes;
  const int rc = AviRecorder_Close(recorder_);
  recorder_ = nullptr;
  return rc;
}

DremonImpl::Held DremonImpl_Glenmor::held() const {
  Held h{finishedBytes_, 0};
  unsigned long long bytes = 0, index = 0;
  if (recorder_ && AviRecorder_GetSizes(recorder_, &bytes, &index) == 0) {
    h.file_bytes += bytes;
    h.index_bytes = index;
  }
  return h;
}

int DremonImpl_Glenmor::open(const char* path) {
  path_ = path;
  return openNext();
}

int DremonImpl_Glenmor::close() { return closeRecorder(); }

int DremonImpl_Glenmor::setAudioOnly() {
  if (!recorder_) return -2;
  audioOnly_ = true;
  return AviRecorder_SetAudioOnly(recorder_, 1);
}

int DremonImpl_Glenmor::writeOrContinue(Write write, const std::uint8_t* frame, int length, std::uint32_t seconds) {
  if (!recorder_) return -2;
  const int rc = write(recorder_, frame, length);
  if (rc != -4) return rc;
  closeRecorder();
  if (openNext() != 0) return -1;
  // Restarting at this frame's seconds makes the new file's length count from where it began, as
  // at a split.
  split_.restart(seconds);
  return write(recorder_, frame, length);
}

int DremonImpl_Glenmor::pumpVideoFrame(const std::uint8_t* frame, int length) {
  if (!frame || length < static_cast<int>(media::kVideoHeadTotal)) return -3;
  // The first four bytes of the head are little-endian wall-clock seconds and byte 8 is the key
  // flag. The length was already checked against the full head above.
  const std::uint32_t seconds = media::bytes::get_le32(frame);
  const bool key = frame[8] != 0;
  split_.observe(seconds);
  // Past the limit the file goes on until a key frame: a file begun on any other frame
  // would drop everything up to the next key frame.
  if (split_.due(seconds) && (key || !recorder_)) {
    if (!key) return -1;  // reopening failed before; only a key frame can begin a file
    closeRecorder();
    if (openNext() != 0) return -1;
    split_.restart(seconds);
  }
  return writeOrContinue(AviRecorder_WriteVideo, frame, length, seconds);
}

int DremonImpl_Glenmor::pumpAudioFrame(const std::uint8_t* frame, int length) {
  const std::uint32_t seconds = frame && length >= 4 ? media::bytes::get_le32(frame) : 0;
  return writeOrContinue(AviRecorder_WriteAudio, frame, length, seconds);
}

int DremonImpl_Glenmor::pumpCallAudioFrame(const std::uint8_t* frame, int length) {
  const std::uint32_t seconds = frame && length >= 4 ? media::bytes::get_le32(frame) : 0;
  return writeOrContinue(AviRecorder_WriteCallAudio, frame, length, seconds);
}
