// Queries of stored files, recorded files on a device and GPS history. The caller's mode
// is not consulted.
#include <cstdint>

#include "gwcommands/readers.h"
#include "handlers/query_handlers.h"

namespace gw {

namespace {

// What the page asks of the two file queries (the storage service's and the device's).
struct FileQuery {
  std::string reason, puid;
  std::uint32_t begin = 0, end = 0;
  int type = 0, idx = 0, offset = 0, count = 0;

  // The storage service needs the file type; the device takes 0 (any) when it is missing.
  void read(ParamReader& args, bool type_required) {
    args.opt_str("reason", reason).time("begin", begin).time("end", end);
    if (type_required)
      args.num("type", type);
    else
      args.opt_num("type", type);
    args.str("puid", puid).num("idx", idx).num("offset", offset).num("count", count);
  }
  // The page names at most one reason; none means "any reason".
  std::vector<std::string> reasons() const {
    if (reason.empty()) return {};
    return {reason};
  }
};

}  // namespace

int Handler_C_CSS_QueryStorageFiles::start(const RequestParams& params) {
  FileQuery q;
  ParamReader args(params);
  q.read(args, true);
  return send_built(
      args,
      [&](const RequestOrigin& origin) {
        return make_css_query_storage_files(origin, q.offset, q.count, q.begin, q.end, q.type, q.reasons(),
                                            {{q.puid, q.idx}});
      },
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
  return send_built(
      args,
      [&](const RequestOrigin& origin) {
        return make_gs_query_history_gps(origin, idx, offset, count, begin, end, {{puid, idx}});
      },
      read_param_children);
}

int Handler_C_SG_QueryRecordFiles::start(const RequestParams& params) {
  FileQuery q;
  ParamReader args(params);
  q.read(args, false);
  return send_built(
      args,
      [&](const RequestOrigin& origin) {
        return make_sg_query_record_files(origin, q.puid, "OR", q.idx, q.offset, q.count, q.type, q.begin, q.end,
                                          q.reasons());
      },
      read_param_children);
}

}  // namespace gw
