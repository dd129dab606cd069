#include "handlers/download_handlers.h"

#include <cstdint>

#include "api/codes.h"
#include "api/param_reader.h"
#include "download/download.h"
#include "download/download_manager.h"
#include "session/session.h"

namespace gw {

namespace {

constexpr char kOkReply[] = "{\"msg\":\"OK\"}";

// A byte count as the page writes it: decimal digits (a JSON number arrives as its text);
// anything else counts as 0, a value past 64 bits as the largest.
std::uint64_t to_size(const std::string& text) {
  std::uint64_t v = 0;
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  if (text[i] == '+') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// --- start -------------------------------------------------------------------------------

int DownloadStartHandler::start(const RequestParams& params) {
  std::string local_path;
  int begin_utc = 0, end_utc = 0;  // required; the end is where a recording ends
  ParamReader reader(params);
  reader.str(source_param(), source_).str("path", path_).str("localPath", local_path);
  reader.num("beginUTC", begin_utc).num("endUTC", end_utc);
  if (reader.result() != 0) return kErrParam;
  // The size in bytes may pass 32 bits: its text is read whole.
  std::uint64_t size = 0;
  if (std::string text; params.get_string("size", text) == 0) {
    size = to_size(text);
  } else if (int value = 0; params.get_int_param("size", value) == 0) {
    size = value > 0 ? static_cast<std::uint64_t>(value) : 0;
  } else {
    return kErrParam;
  }
  std::shared_ptr<Session> session = this->session();
  if (!session) return kErrNotFound;
  DownloadManager& downloads = context().downloads;
  // A session at its limit is refused before any file or directory is made.
  if (!downloads.has_room(session->id(), session->login().requester)) return kErrNotFound;
  // Charged to the page that asked before its channel or writer exists.
  MemoryBudget::Charge charge;
  if (downloads.admit(*session, charge) != 0) return kErrNotFound;
  std::shared_ptr<Download> download = make(session, downloads.root(), local_path, size);
  if (download->id().empty()) return kErrNotFound;
  download->hold_charge(std::move(charge));
  download->set_end_time(end_utc);
  download->set_folders(downloads.folders());
  if (const int ret = download->start(); ret != 0) {
    download->stop();
    return ret;
  }
  const std::string id = download->id();
  if (downloads.insert_download(download) != 0) {
    download->stop();  // another download of the session took the last place meanwhile
    return kErrNotFound;
  }
  reply_now("{\"downloadID\":\"%s\"}", id.c_str());
  return 0;
}

std::shared_ptr<Download> Handler_downloadCloudFile2::make(std::shared_ptr<Session> session, const std::string& root,
                                                           const std::string& local_path, std::uint64_t size) {
  return std::make_shared<Download_CloudFile>(std::move(session), context().events, root, local_path, size, source_,
                                              path_);
}

std::shared_ptr<Download> Handler_downloadDeviceFile2::make(std::shared_ptr<Session> session, const std::string& root,
                                                            const std::string& local_path, std::uint64_t size) {
  return std::make_shared<Download_DeviceFile>(std::move(session), context().events, root, local_path, size, source_,
                                               path_);
}

// --- pause, resume, stop -----------------------------------------------------------------

int DownloadSteeringHandler::start(const RequestParams& params) {
  std::string id;
  if (params.get_string("downloadID", id) != 0) return kErrParam;
  if (const int ret = act(id); ret != 0) return ret;
  reply_now(kOkReply);
  return 0;
}

int Handler_puaseDownload2::act(const std::string& download_id) {
  std::shared_ptr<Download> d = context().downloads.find_download(download_id);
  if (!d || d->session_token() != token()) return kErrNotFound;
  return d->pause();
}

int Handler_restoreDownload2::act(const std::string& download_id) {
  std::shared_ptr<Download> d = context().downloads.find_download(download_id);
  if (!d || d->session_token() != token()) return kErrNotFound;
  return d->resume();
}

int Handler_stopDownload2::act(const std::string& download_id) {
  return context().downloads.remove_download(download_id, token()) == 0 ? 0 : kErrNotFound;
}

}  // namespace gw
