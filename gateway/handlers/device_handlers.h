// PTZ control, storage and snapshot jobs, device recording and raw requests.
#pragma once

#include "handlers/unbuilt_handler.h"

namespace gw {

class Handler_C_PTZ_StopPictureZoom final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_StopFocusMove final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_MakeFocusNear final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_MakeFocusFar final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_ZoomInPicture final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_ZoomOutPicture final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_MoveToPresetPos final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_SetPresetPos final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_Turn final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_PTZ_GotoOriginalPresetPos final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_RawRequest final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CSS_StopManualStorage final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CSS_StartManualStorage final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CSS_StartManualSnapshot final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_SG_StartRecord final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_SG_StopRecord final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_SG_StartSnapshot final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

}  // namespace gw
