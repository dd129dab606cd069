#include "download/download.h"

#include "core/ids.h"

namespace gw {

Download::Download(std::shared_ptr<Session> session, EventSink& events, int source, std::string local_path)
    : id_(make_id()), session_(std::move(session)), events_(events), source_(source),
      local_path_(std::move(local_path)) {
  if (session_) token_ = session_->id();
  (void)source_;
  log_debug("Download::Download().. ");
}

Download::~Download() { log_debug("Download::~Download(). "); }

std::string Download::log_prefix() const { return object_prefix("download", this, id_); }

bool Download::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void Download::set_finished(bool finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = finished;
}

}  // namespace gw
