// Downloads of recorded files to local paths: start, pause, resume and stop.
#pragma once

#include "handlers/unbuilt_handler.h"

namespace gw {

class Handler_stopDownload2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_downloadCloudFile2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_downloadDeviceFile2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_puaseDownload2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_restoreDownload2 final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

}  // namespace gw
