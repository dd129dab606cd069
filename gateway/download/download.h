// One recorded file being saved to a local path. This holds what the download manager
// and the HTTP server need; the cloud and device downloads derive from it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/page.h"
#include "session/session.h"
#include "vylog/vylog.h"

namespace gw {

class Download : public Logable {
 public:
  enum Source { kCloud = 0, kDevice = 1 };

  // id() is empty when no identifier could be made; whoever creates the download must
  // then fail instead of entering it anywhere. `events` takes its DownlaodEvent texts for
  // the session's WebSocket and must outlive the download.
  Download(std::shared_ptr<Session> session, EventSink& events, int source, std::string local_path);
  ~Download() override;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const std::string& id() const { return id_; }
  const std::string& session_token() const { return token_; }
  const std::string& local_path() const { return local_path_; }

  virtual int start() { return 0; }
  virtual int stop() { return 0; }
  // One step on the download thread.
  virtual int check() { return 0; }

  bool finished();
  void set_finished(bool finished);

 protected:
  EventSink& events() { return events_; }

 private:
  std::string log_prefix() const override;

  std::string id_;
  std::shared_ptr<Session> session_;
  EventSink& events_;
  std::string token_;
  int source_;
  std::string local_path_;
  // Lock discipline: mutex_ guards finished_ only.
  std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace gw
