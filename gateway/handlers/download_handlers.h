// Downloads of recorded files into local files: start (cloud or device), pause, resume
// and stop. They act at once and reply in start; progress reaches the page later as
// DownlaodEvent texts on the session's WebSocket.
#pragma once

#include <string>

#include "handlers/handler.h"

namespace gw {

class Download;

// Starts a download and replies {"downloadID":"..."}.
class DownloadStartHandler : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) final;

 protected:
  // The download for the session, from the parameters read after localPath and size.
  virtual std::shared_ptr<Download> make(std::shared_ptr<Session> session, const std::string& root,
                                         const std::string& local_path, std::uint64_t size) = 0;
  // The command's own first parameter (id or puid).
  virtual const char* source_param() const = 0;

  std::string source_;
  std::string path_;
};

class Handler_downloadCloudFile2 final : public DownloadStartHandler {
 public:
  using DownloadStartHandler::DownloadStartHandler;

 protected:
  std::shared_ptr<Download> make(std::shared_ptr<Session> session, const std::string& root,
                                 const std::string& local_path, std::uint64_t size) override;
  const char* source_param() const override { return "id"; }
};

class Handler_downloadDeviceFile2 final : public DownloadStartHandler {
 public:
  using DownloadStartHandler::DownloadStartHandler;

 protected:
  std::shared_ptr<Download> make(std::shared_ptr<Session> session, const std::string& root,
                                 const std::string& local_path, std::uint64_t size) override;
  const char* source_param() const override { return "puid"; }
};

// Pause, resume and stop act on a download of the caller's own session; any other
// download is answered like an unknown one (-1).
class DownloadSteeringHandler : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) final;

 protected:
  // 0, or the handler's error result.
  virtual int act(const std::string& download_id) = 0;
};

class Handler_puaseDownload2 final : public DownloadSteeringHandler {
 public:
  using DownloadSteeringHandler::DownloadSteeringHandler;

 protected:
  int act(const std::string& download_id) override;
};

class Handler_restoreDownload2 final : public DownloadSteeringHandler {
 public:
  using DownloadSteeringHandler::DownloadSteeringHandler;

 protected:
  int act(const std::string& download_id) override;
};

class Handler_stopDownload2 final : public DownloadSteeringHandler {
 public:
  using DownloadSteeringHandler::DownloadSteeringHandler;

 protected:
  int act(const std::string& download_id) override;
};

}  // namespace gw
