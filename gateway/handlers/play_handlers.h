// Live video and recorded-file playback: start, steer and stop plays (talk and call in
// talk_handlers.h).
#pragma once

#include <string>

#include "handlers/handler.h"

namespace gw {

class Play;

// Asks the device for the camera's codec (F_IV_Encoder, then F_IV_StreamEncoder), then
// starts a live play and replies with its id and road (1 FLV, 2 I420).
class Handler_startVideo2 final : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) override;
  int on_response(int error, PlatformRequest& request, int kind) override;

 private:
  void start_play(const std::string& codec);

  std::string puid_;
  int idx_ = 0;
  int stream_ = 0;
};

class Handler_stopPlay2 final : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) override;
};

class Handler_vodCloudFile2 final : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) override;
};

class Handler_vodDeviceFile2 final : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) override;
};

// The steering commands act on a play of the caller's own session; any other play is
// answered like an unknown one.
class PlaySteeringHandler : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) final;

 protected:
  // Reads the command's parameters after playID: 0 or -1102.
  virtual int read_params(const RequestParams&) { return 0; }
  // 0, or the handler's error result.
  virtual int act(Play& play) = 0;
};

class Handler_enablePlayAudio final : public PlaySteeringHandler {
 public:
  using PlaySteeringHandler::PlaySteeringHandler;

 protected:
  int read_params(const RequestParams& params) override;
  int act(Play& play) override;

 private:
  int enable_ = 0;
};

class Handler_puaseVod2 final : public PlaySteeringHandler {
 public:
  using PlaySteeringHandler::PlaySteeringHandler;

 protected:
  int act(Play& play) override;
};

class Handler_restoreVod2 final : public PlaySteeringHandler {
 public:
  using PlaySteeringHandler::PlaySteeringHandler;

 protected:
  int act(Play& play) override;
};

class Handler_setVodSpeed2 final : public PlaySteeringHandler {
 public:
  using PlaySteeringHandler::PlaySteeringHandler;

 protected:
  int read_params(const RequestParams& params) override;
  int act(Play& play) override;

 private:
  int speed_ = 1;
};

class Handler_setVodOffset2 final : public PlaySteeringHandler {
 public:
  using PlaySteeringHandler::PlaySteeringHandler;

 protected:
  int read_params(const RequestParams& params) override;
  int act(Play& play) override;

 private:
  int offset_ = 0;
};

}  // namespace gw
