#include "record/recording.h"

#include <cstdio>

#include "media/video_frame.h"
#include "renderpaths/name_ext.h"

namespace record {

namespace {

bool passed(std::uint32_t now, std::uint32_t since, std::uint32_t ms) { return now - since >= ms; }

}  // namespace

int Recording::start(const std::string& path, int split_ms) {
  if (path.size() > kMaxPath || renderpaths::find_in_file_name(path, ".avi") == std::string::npos) {
    std::printf("Belmar_StartRecord lpszFileName unknown file type:%s\r\n", path.c_str());
    std::fflush(stdout);
    return -1;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (on_) return 0;
  AviRecorder* rec = nullptr;
  if (AviRecorder_Open(path.c_str(), &rec) != 0) return -1;
  rec_ = rec;
  audio_only_ = false;
  file_ = path;
  base_ = renderpaths::cut_at(path, ".avi");
  counter_ = 0;
  split_ms_ = split_ms;
  const std::uint32_t now = clock_.tick();
  last_split_ = now;
  last_video_ = now;
  begin_ = clock_.wall();
  on_ = true;
  return 0;
}

void Recording::close() {
  std::lock_guard<std::mutex> hold(lock_);
  on_ = false;
  close_file();
}

void Recording::set_lfi_info(const char* puid, int index, const char* res_type) {
  std::lock_guard<std::mutex> hold(lock_);
  lfi_.puid = std::string(puid ? puid : "").substr(0, 31);
  lfi_.res_type = std::string(res_type ? res_type : "").substr(0, 7);
  lfi_.index = index;
  lfi_enabled_ = true;
}

bool Recording::recording() const {
  std::lock_guard<std::mutex> hold(lock_);
  return on_;
}

bool Recording::open_next(bool audio_only) {
  const std::string name = base_ + "_" + std::to_string(counter_) + ".avi";
  AviRecorder* rec = nullptr;
  if (AviRecorder_Open(name.c_str(), &rec) != 0) return false;  // the next frame tries again
  if (audio_only) AviRecorder_SetAudioOnly(rec, 1);
  ++counter_;
  rec_ = rec;
  audio_only_ = audio_only;
  file_ = name;
  begin_ = clock_.wall();
  return true;
}

void Recording::close_file() {
  split_pending_ = false;
  skip_to_key_ = false;
  if (!rec_) return;
  const bool empty = AviRecorder_IsEmpty(rec_) != 0;
  AviRecorder_Close(rec_);
  rec_ = nullptr;
  // A file that holds no frame is nothing to keep: no player shows it, and no side file
  // announces it.
  if (empty) {
    std::remove(file_.c_str());
    return;
  }
  if (lfi_enabled_) write_lfi(renderpaths::cut_at(file_, ".avi"), lfi_, begin_, clock_.wall());
}

void Recording::split(std::uint32_t now, bool audio_only) {
  last_split_ = now;
  close_file();
  open_next(audio_only);
}

void Recording::video(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!on_ || length < media::kVideoHeadTotal) return;
  const std::uint32_t now = clock_.tick();
  const bool key = frame[8] != 0;
  last_video_ = now;
  // Only a key frame can begin a file, so every split waits for one and the file goes on
  // until then; frames after a refused one are dropped up to it (they cannot be decoded).
  if (!key && (!rec_ || audio_only_ || skip_to_key_)) return;
  if (key && (!rec_ || audio_only_ || split_pending_)) {
    split(now, false);
  } else if (key && split_ms_ > 0 && passed(now, last_split_, static_cast<std::uint32_t>(split_ms_))) {
    // A file that holds nothing yet is kept: the period starts again with it.
    if (AviRecorder_IsEmpty(rec_))
      last_split_ = now;
    else
      split(now, false);
  }
  if (!rec_) return;
  const int n = static_cast<int>(length);
  const int rc = AviRecorder_WriteVideo(rec_, frame, n);
  if (rc != -2 && rc != -4) return;
  // Another format or a full file: a key frame begins the next file at once; any other
  // frame is dropped and the next key frame begins it.
  if (!key) {
    if (rc == -4) split_pending_ = skip_to_key_ = true;
    return;
  }
  split(now, false);
  if (rec_) AviRecorder_WriteVideo(rec_, frame, n);
}

void Recording::audio(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!on_) return;
  const std::uint32_t now = clock_.tick();
  // Without video for a while the recording goes on in audio-only files, split by period.
  if (split_ms_ > 0 && now - last_video_ > kVideoSilenceMs &&
      passed(now, last_split_, static_cast<std::uint32_t>(split_ms_)))
    split(now, true);
  write_audio(AviRecorder_WriteAudio, frame, length);
}

void Recording::call_audio(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (on_) write_audio(AviRecorder_WriteCallAudio, frame, length);
}

void Recording::write_audio(Write write, const std::uint8_t* frame, std::size_t length) {
  // Audio lands only in a file that holds video or is audio-only: it never opens one.
  if (!rec_) return;
  const int n = static_cast<int>(length);
  const int rc = write(rec_, frame, n);
  if (rc != -2 && rc != -4) return;
  if (audio_only_) {
    // An audio-only file can begin on any audio frame.
    split(clock_.tick(), true);
    if (rec_) write(rec_, frame, n);
    return;
  }
  // Audio of another block size or rate, or a full file: the next key frame begins the
  // next file; until then the frame has no file to go to.
  split_pending_ = true;
}

void Recording::snapshot_side_file(std::string_view base) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!lfi_enabled_) return;
  const std::int64_t now = clock_.wall();
  write_lfi(std::string(base), lfi_, now, now);
}

}  // namespace record
