// Queries of stored files, recorded files on a device and GPS history. The caller's mode
// is not consulted.
#include <cstdint>

#include "gwcommands/readers.h"
#include "handlers/query_handlers.h"

namespace gw {

namespace {

// The page names at most one reason; none means "any reason".
std::vector<std::string> reason_list(const std::string& reason) {
  if (reason.empty()) return {};
  return {reason};
}

}  // namespace

int Handler_C_CSS_QueryStorageFiles::start(const RequestParams& params) {
  std::string reason, puid;
  std::uint32_t begin = 0, end = 0;
  int type = 0, idx = 0, offset = 0, count = 0;
  ParamReader args(params);
  args.opt_str("reason", reason)
      .time("begin", begin)
      .time("end", end)
      .num("type", type)
      .str("puid", puid)
      .num("idx", idx)
      .num("offset", offset)
      .num("count", count);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_css_query_storage_files(origin, offset, count, begin, end, type, reason_list(reason), {{puid, idx}}),
              read_storage_files);
}

int Handler_C_GS_QueryHistoryGPSData::start(const RequestParams& params) {
  std::string puid;
  std::uint32_t begin = 0, end = 0;
  int idx = 0, offset = 0, count = 0;
  ParamReader args(params);
  args.num("idx", idx)
      .time("begin", begin)
      .time("end", end)
      .num("offset", offset)
      .num("count", count)
      .str("puid", puid);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_gs_query_history_gps(origin, idx, offset, count, begin, end, {{puid, idx}}), read_param_children);
}

int Handler_C_SG_QueryRecordFiles::start(const RequestParams& params) {
  std::string reason, puid;
  std::uint32_t begin = 0, end = 0;
  int type = 0, idx = 0, offset = 0, count = 0;
  ParamReader args(params);
  args.opt_str("reason", reason)
      .time("begin", begin)
      .time("end", end)
      .opt_num("type", type)
      .str("puid", puid)
      .num("idx", idx)
      .num("offset", offset)
      .num("count", count);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_sg_query_record_files(origin, puid, "OR", idx, offset, count, type, begin, end, reason_list(reason)),
              read_param_children);
}

}  // namespace gw
