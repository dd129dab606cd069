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

bool Recording::open_next() {
  const std::string name = base_ + "_" + std::to_string(counter_) + ".avi";
  AviRecorder* rec = nullptr;
  if (AviRecorder_Open(name.c_str(), &rec) != 0) return false;  // the next frame tries again
  ++counter_;
  rec_ = rec;
  file_ = name;
  begin_ = clock_.wall();
  return true;
}

void Recording::close_file() {
  if (!rec_) return;
  AviRecorder_Close(rec_);
  rec_ = nullptr;
  if (lfi_enabled_) write_lfi(renderpaths::cut_at(file_, ".avi"), lfi_, begin_, clock_.wall());
}

void Recording::split(std::uint32_t now) {
  last_split_ = now;
  close_file();
  open_next();
}

void Recording::write_or_continue(Write write, const std::uint8_t* frame, std::size_t length, bool continue_on_format) {
  if (!rec_) return;
  const int n = static_cast<int>(length);
  const int rc = write(rec_, frame, n);
  if (rc == -4 || (rc == -2 && continue_on_format)) {
    close_file();
    if (open_next()) write(rec_, frame, n);
  }
}

void Recording::video(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!on_ || length < media::kVideoHeadTotal) return;
  const std::uint32_t now = clock_.tick();
  // A file opened for this frame is not split again at once.
  const bool opened_now = !rec_ && open_next();
  const bool key = frame[8] != 0;
  if (key && !opened_now && split_ms_ > 0 && passed(now, last_split_, static_cast<std::uint32_t>(split_ms_)))
    split(now);
  last_video_ = now;
  write_or_continue(AviRecorder_WriteVideo, frame, length, true);
}

void Recording::audio(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!on_) return;
  const std::uint32_t now = clock_.tick();
  if (!rec_) open_next();
  write_or_continue(AviRecorder_WriteAudio, frame, length, true);
  if (split_ms_ > 0 && now - last_video_ > kVideoSilenceMs &&
      passed(now, last_split_, static_cast<std::uint32_t>(split_ms_)))
    split(now);
}

void Recording::call_audio(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (on_) write_or_continue(AviRecorder_WriteCallAudio, frame, length, false);
}

void Recording::snapshot_side_file(std::string_view base) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!lfi_enabled_) return;
  const std::int64_t now = clock_.wall();
  write_lfi(std::string(base), lfi_, now, now);
}

}  // namespace record
