// PTZ control, storage and snapshot jobs, device recording and raw requests: each sends
// one command to the platform and answers with what comes back. The caller's mode is not
// consulted.
#pragma once

#include <string>

#include "handlers/platform_handler.h"

namespace gw {

// The PTZ commands that take nothing but the camera.
class PtzCommandHandler : public PlatformHandler {
 public:
  PtzCommandHandler(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn,
                    const char* command)
      : PlatformHandler(context, std::move(uri), std::move(token), conn), command_(command) {}
  int start(const RequestParams& params) override;

 private:
  const char* command_;
};

#define GW_PTZ_COMMAND_HANDLER(name)                                                                        \
  class Handler_##name final : public PtzCommandHandler {                                                   \
   public:                                                                                                  \
    Handler_##name(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn) \
        : PtzCommandHandler(context, std::move(uri), std::move(token), conn, #name) {}                      \
  };

GW_PTZ_COMMAND_HANDLER(C_PTZ_StopPictureZoom)
GW_PTZ_COMMAND_HANDLER(C_PTZ_StopFocusMove)
GW_PTZ_COMMAND_HANDLER(C_PTZ_MakeFocusNear)
GW_PTZ_COMMAND_HANDLER(C_PTZ_MakeFocusFar)
GW_PTZ_COMMAND_HANDLER(C_PTZ_ZoomInPicture)
GW_PTZ_COMMAND_HANDLER(C_PTZ_ZoomOutPicture)
GW_PTZ_COMMAND_HANDLER(C_PTZ_GotoOriginalPresetPos)

#undef GW_PTZ_COMMAND_HANDLER

class Handler_C_PTZ_MoveToPresetPos final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_PTZ_SetPresetPos final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

// "left", "right", "up", "down" or "stop"; another word sends the command without OptID.
class Handler_C_PTZ_Turn final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

// The page's own XML to the page's destination, unchanged; the answer comes back verbatim.
class Handler_RawRequest final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CSS_StopManualStorage final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CSS_StartManualStorage final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CSS_StartManualSnapshot final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_SG_StartRecord final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_SG_StopRecord final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_SG_StartSnapshot final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

}  // namespace gw
