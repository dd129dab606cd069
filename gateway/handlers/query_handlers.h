// Queries of the platform: domain roads, devices, groups, stored files, GPS history.
#pragma once

#include "handlers/unbuilt_handler.h"

namespace gw {

class Handler_C_CAS_QueryDomainRoad final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CAS_QueryPUIDRes final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CAS_QueryPUIDSets final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CAS_QueryPUGroupInfo final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CAS_QueryPUGroupNode final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CAS_QueryPUGroupResource final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_CSS_QueryStorageFiles final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_GS_QueryHistoryGPSData final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

class Handler_C_SG_QueryRecordFiles final : public UnbuiltHandler {
 public:
  using UnbuiltHandler::UnbuiltHandler;
};

}  // namespace gw
