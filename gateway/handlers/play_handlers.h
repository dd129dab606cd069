// Live video, talk, call and recorded-file playback: start, steer and stop plays.
#pragma once

#include "handlers/unbuilt_handler.h"

namespace gw {

class Handler_stopPlay2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_startVideo2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_startTalk2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_startCall2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_enablePlayAudio final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_vodCloudFile2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_vodDeviceFile2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_puaseVod2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_restoreVod2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_setVodSpeed2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_setVodOffset2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

}  // namespace gw
