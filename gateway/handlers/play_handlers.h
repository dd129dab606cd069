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

// The recorded-file plays: a file on the storage service (its job "id") or on a device
// (its "puid"), and its "path".
class VodFileHandler : public Handler {
 public:
  using Handler::Handler;

 protected:
  // Opens a play of type P on the caller's session and replies with its id.
  template <class P>
  int open_file(const RequestParams& params, const char* holder);
};

class Handler_vodCloudFile2 final : public VodFileHandler {
 public:
  using VodFileHandler::VodFileHandler;
  int start(const RequestParams& params) override;
};

class Handler_vodDeviceFile2 final : public VodFileHandler {
 public:
  using VodFileHandler::VodFileHandler;
  int start(const RequestParams& params) override;
};

// The steering commands act on a play of the caller's own session; any other play is
// answered like an unknown one. Some take one number after playID.
class PlaySteeringHandler : public Handler {
 public:
  // `number`: the name of that number, or null when the command takes none.
  PlaySteeringHandler(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn,
                      const char* number)
      : Handler(context, std::move(uri), std::move(token), conn), number_(number) {}
  int start(const RequestParams& params) final;

 protected:
  // 0, or the handler's error result; `number` is 0 for a command without one.
  virtual int act(Play& play, int number) = 0;

 private:
  const char* number_;
};

#define GW_PLAY_STEERING_HANDLER(name, param)                                                               \
  class Handler_##name final : public PlaySteeringHandler {                                                 \
   public:                                                                                                  \
    Handler_##name(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn) \
        : PlaySteeringHandler(context, std::move(uri), std::move(token), conn, param) {}                    \
                                                                                                            \
   protected:                                                                                               \
    int act(Play& play, int number) override;                                                               \
  };

GW_PLAY_STEERING_HANDLER(enablePlayAudio, "enable")
GW_PLAY_STEERING_HANDLER(puaseVod2, nullptr)
GW_PLAY_STEERING_HANDLER(restoreVod2, nullptr)
GW_PLAY_STEERING_HANDLER(setVodSpeed2, "speed")
GW_PLAY_STEERING_HANDLER(setVodOffset2, "offset")

#undef GW_PLAY_STEERING_HANDLER

}  // namespace gw
