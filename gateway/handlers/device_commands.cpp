// Storage-service jobs (manual storage and snapshots) and recording on the device.
#include "gwcommands/readers.h"
#include "gwcommands/xml_json.h"
#include "handlers/device_handlers.h"

namespace gw {

namespace {

// The job's Res, its single child written straight after its key.
int read_storage_job(const std::string& text, std::string& json) {
  PlatformResponse rsp;
  XmlElement* param = nullptr;
  // A nonzero result from parse_first_res is handed back as it is, and json is left untouched.
  int ret = parse_first_res(text, rsp, &param);
  if (ret != 0) return ret;
  // Only the first Res of the response becomes the JSON text.
  json = xml_to_json_flat_text(rsp.first_res());
  return 0;
}

// The snapshot job's Param as one object.
int read_snapshot_job(const std::string& text, std::string& json) {
  // The lambda fills json only if it runs; whatever with_first_param returns is this reader's
  // result.
  return with_first_param(text, [&](const XmlElement* param) { json = xml_to_json_text(param); });
}

}  // namespace

// Stops the storage job named by id; the reply is built from the answer's Param children.
int Handler_C_CSS_StopManualStorage::start(const RequestParams& params) {
  std::string id;
  ParamReader args(params);
  args.str("id", id);
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_css_stop_manual_storage(origin, id); }, read_param_children);
}

int Handler_C_CSS_StartManualStorage::start(const RequestParams& params) {
  std::string puid;
  int type = 0, idx = 0, reserve_day = 0, file_length = 0, duration = 0;
  ParamReader args(params);
  args.num("type", type)
      .str("puid", puid)
      .num("idx", idx)
      .num("reserveDay", reserve_day)
      .num("fileLength", file_length)
      .num("duration", duration);
  // The builder captures the values read above by reference, so they must stay in scope until
  // send_built returns.
  return send_built(
      args,
      [&](const RequestOrigin& origin) {
        // The arguments follow the builder's order, not the order they were read in: duration
        // comes before type, and the job kind is always "Manual".
        return make_css_start_manual_storage(origin, "Manual", duration, type, reserve_day, file_length, puid, idx);
      },
      read_storage_job);
}

int Handler_C_CSS_StartManualSnapshot::start(const RequestParams& params) {
  std::string puid;  // empty when missing: the service is asked anyway
  int idx = 0;
  ParamReader args(params);
  // Unlike puid, idx is read with num rather than an optional reader.
  args.opt_str("puid", puid).num("idx", idx);
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_css_start_manual_snapshot(origin, "Manual", puid, idx); },
      read_snapshot_job);
}

int Handler_C_SG_StartRecord::start(const RequestParams& params) {
  std::string puid;
  int iv_idx = 0, duration = 0;
  ParamReader args(params);
  // The channel index arrives under the name IVIdx.
  args.num("IVIdx", iv_idx).num("duration", duration).str("puid", puid);
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_sg_start_record(origin, puid, "Manual", iv_idx, duration); },
      read_res_children);
}

int Handler_C_SG_StartSnapshot::start(const RequestParams& params) {
  std::string puid;
  int idx = 0;
  ParamReader args(params);
  args.num("idx", idx).str("puid", puid);
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_sg_start_snapshot(origin, puid, "Manual", idx); },
      read_res_children);
}

int Handler_C_SG_StopRecord::start(const RequestParams& params) {
  std::string puid;
  int iv_idx = 0;
  ParamReader args(params);
  args.num("IVIdx", iv_idx).str("puid", puid);
  // Where the start passes "Manual", the stop passes an empty string.
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_sg_stop_record(origin, puid, "", iv_idx); },
      read_res_children);
}

}  // namespace gw
