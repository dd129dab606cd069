// Queries of the platform: domain roads, devices, groups, stored files, GPS history.
// The six CAS queries depend on the caller's mode: a platform user asks the access server
// (CAS commands), a device login asks the enterprise service (EC commands, answers
// converted into the same JSON shapes), a plain client gets no platform access.
#pragma once

#include "handlers/platform_handler.h"

namespace gw {

// Steps shared by the six CAS queries.
class CasQueryHandler : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  // -1 in mode 0 and -1104 in a mode the gateway does not know, as in start.
  int make_reply(PlatformRequest& request, int& reply_kind, std::string& body) override;
  // The answer's conversion in the modes that read it; none (make_reply) in the others.
  AnswerConverter converter() const override;

 protected:
  // Session and mode checks: 0 with the session's origin, -1101 without a session, -1104
  // for a mode the gateway does not know.
  int check_session(RequestOrigin& origin) const;
  // Mode 0: the late-reply form with -1 at once, nothing sent.
  int refuse_plain_client();
  // The steps of a query both services answer: the result of `args`, the session and mode
  // checks, then by mode the access server's request `cas()`, the enterprise service's
  // `ec(origin)`, or the plain client's refusal.
  template <class Cas, class Ec>
  int ask(const ParamReader& args, Cas&& cas, AnswerReader cas_reader, Ec&& ec, AnswerReader ec_reader) {
    if (args.result() != 0) return args.result();
    RequestOrigin origin;
    if (const int ret = check_session(origin); ret != 0) return ret;
    switch (mode()) {
      case kModePlatformUser:
        return send(cas(), cas_reader);
      case kModeDevice:
        return send(ec(origin), ec_reader);
      default:
        return refuse_plain_client();
    }
  }
};

class Handler_C_CAS_QueryDomainRoad final : public CasQueryHandler {
 public:
  using CasQueryHandler::CasQueryHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CAS_QueryPUIDRes final : public CasQueryHandler {
 public:
  using CasQueryHandler::CasQueryHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CAS_QueryPUIDSets final : public CasQueryHandler {
 public:
  using CasQueryHandler::CasQueryHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CAS_QueryPUGroupInfo final : public CasQueryHandler {
 public:
  using CasQueryHandler::CasQueryHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CAS_QueryPUGroupNode final : public CasQueryHandler {
 public:
  using CasQueryHandler::CasQueryHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CAS_QueryPUGroupResource final : public CasQueryHandler {
 public:
  using CasQueryHandler::CasQueryHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_CSS_QueryStorageFiles final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_GS_QueryHistoryGPSData final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

class Handler_C_SG_QueryRecordFiles final : public PlatformHandler {
 public:
  using PlatformHandler::PlatformHandler;
  int start(const RequestParams& params) override;
};

}  // namespace gw
