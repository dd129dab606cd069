#include "download/download.h"

#include "core/ids.h"

namespace gw {

Download::Download(std::shared_ptr<Session> session, int source, std::string local_path)
    : id_(make_id()), session_(std::move(session)), source_(source),
      local_path_(std::move(local_path)) {
  if (session_) token_ = session_->id();
  (void)source_;
  VYLOG_DEBUG(vylog_logger(), "Download::Download().. ");
}

Download::~Download() { VYLOG_DEBUG(vylog_logger(), "Download::~Download(). "); }

bool Download::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void Download::set_finished(bool finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = finished;
}

}  // namespace gw
