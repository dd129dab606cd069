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

// The PTZ commands on a preset position of the camera.
class PtzPresetHandler : public PlatformHandler {
 public:
  using Build = RequestPtr (*)(const RequestOrigin& origin, const std::string& puid, int idx, int preset_pos);
  PtzPresetHandler(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn, Build build)
      : PlatformHandler(context, std::move(uri), std::move(token), conn), build_(build) {}
  int start(const RequestParams& params) override;

 private:
  Build build_;
};

#define GW_PTZ_HANDLER(name, base, what)                                                                    \
  class Handler_##name final : public base {                                                                \
   public:                                                                                                  \
    Handler_##name(const HandlerContext& context, std::string uri, std::string token, httpkit::ConnId conn) \
        : base(context, std::move(uri), std::move(token), conn, what) {}                                    \
  };

GW_PTZ_HANDLER(C_PTZ_StopPictureZoom, PtzCommandHandler, "C_PTZ_StopPictureZoom")
GW_PTZ_HANDLER(C_PTZ_StopFocusMove, PtzCommandHandler, "C_PTZ_StopFocusMove")
GW_PTZ_HANDLER(C_PTZ_MakeFocusNear, PtzCommandHandler, "C_PTZ_MakeFocusNear")
GW_PTZ_HANDLER(C_PTZ_MakeFocusFar, PtzCommandHandler, "C_PTZ_MakeFocusFar")
GW_PTZ_HANDLER(C_PTZ_ZoomInPicture, PtzCommandHandler, "C_PTZ_ZoomInPicture")
GW_PTZ_HANDLER(C_PTZ_ZoomOutPicture, PtzCommandHandler, "C_PTZ_ZoomOutPicture")
GW_PTZ_HANDLER(C_PTZ_GotoOriginalPresetPos, PtzCommandHandler, "C_PTZ_GotoOriginalPresetPos")
GW_PTZ_HANDLER(C_PTZ_MoveToPresetPos, PtzPresetHandler, make_ptz_move_to_preset)
GW_PTZ_HANDLER(C_PTZ_SetPresetPos, PtzPresetHandler, make_ptz_set_preset)

#undef GW_PTZ_HANDLER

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
