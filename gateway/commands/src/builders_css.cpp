// Storage-service commands (destination 14) and the GPS history query (destination 33).
#include "skeleton.h"

namespace gw {

using namespace detail;

namespace {

// <Res OID Type OType="201" Idx> naming one resource of a device, optionally with
// <Param Value="0">.
void add_object(XmlElement* osets, const std::string& puid, const char* type, int idx, bool with_value_param) {
  XmlElement* res = add_element(osets, "Res");
  set_attr(res, "OID", puid);
  res->add_attribute("Type", type);
  res->add_attribute("OType", "201");
  set_attr(res, "Idx", idx);
  // Only the two storage-start commands ask for the Param child; both queries pass false and get a
  // bare Res.
  if (with_value_param) add_element(res, "Param")->add_attribute("Value", "0");
}

}  // namespace

// Asks the storage service to download a file. It has no destination id, and every argument
// becomes a Param attribute, with the ints written in signed decimal.
RequestPtr make_css_download_file(const RequestOrigin& origin, const std::string& id, const std::string& pathname,
                                  const std::string& ip, const std::string& token, int offset, int length, int port) {
  XmlElement* param = new_param();
  set_attr(param, "ID", id);
  set_attr(param, "Pathname", pathname);
  set_attr(param, "IP", ip);
  set_attr(param, "Token", token);
  set_attr(param, "Offset", offset);
  set_attr(param, "Length", length);
  set_attr(param, "Port", port);
  // The Res is of type ST at index 0, and stream -1 keeps com_req from writing a Stream attribute.
  return finish(kDstCss, std::string(), com_req(origin, "ST", 0, "C_CSS_DownloadFile", param, -1));
}

// Direction and Duration are fixed at 1 and 0. Start and Rate go through set_attr_u, so values
// above INT_MAX keep their real digits.
RequestPtr make_css_vod_file(const RequestOrigin& origin, const std::string& pathname, const std::string& id,
                             std::uint32_t start, std::uint32_t rate, const std::string& ip, const std::string& token,
                             int port) {
  XmlElement* param = new_param();
  set_attr(param, "Pathname", pathname);
  param->add_attribute("Direction", "1");
  set_attr(param, "ID", id);
  set_attr_u(param, "Start", start);
  param->add_attribute("Duration", "0");
  set_attr_u(param, "Rate", rate);
  set_attr(param, "IP", ip);
  set_attr(param, "Token", token);
  set_attr(param, "Port", port);
  return finish(kDstCss, std::string(), com_req(origin, "ST", 0, "C_CSS_VODFile", param, -1));
}

// Stops a manual recording, identified only by its ID.
RequestPtr make_css_stop_manual_storage(const RequestOrigin& origin, const std::string& id) {
  XmlElement* param = new_param();
  set_attr(param, "ID", id);
  return finish(kDstCss, std::string(), com_req(origin, "ST", 0, "C_CSS_StopManualStorage", param, -1));
}

// Starts storage of both the video (IV) and the audio (IA) resource of one device at the same
// index. Both are listed under a single OSets, each with Param Value="0".
RequestPtr make_css_start_manual_storage(const RequestOrigin& origin, const std::string& reason, int duration, int type,
                                         int reserve_day, int file_length, const std::string& puid, int idx) {
  XmlElement* param = new_param();
  set_attr(param, "Reason", reason);
  set_attr(param, "Duration", duration);
  set_attr(param, "Type", type);
  set_attr(param, "ReserveDay", reserve_day);
  set_attr(param, "FileLength", file_length);
  // The root is kept rather than passed straight to finish, because OSets has to be appended under
  // M after C.
  XmlElementPtr root = com_req(origin, "ST", 0, "C_CSS_StartManualStorage", param, -1);
  XmlElement* osets = add_osets(root.get());
  add_object(osets, puid, "IV", idx, true);
  add_object(osets, puid, "IA", idx, true);
  return finish(kDstCss, std::string(), root);
}

// Starts a snapshot with Duration 0, ReserveDay 30 and Interval 100 fixed; only the IV resource is
// named.
RequestPtr make_css_start_manual_snapshot(const RequestOrigin& origin, const std::string& reason,
                                          const std::string& puid, int idx) {
  XmlElement* param = new_param();
  set_attr(param, "Reason", reason);
  param->add_attribute("Duration", "0");
  param->add_attribute("ReserveDay", "30");
  param->add_attribute("Interval", "100");
  XmlElementPtr root = com_req(origin, "ST", 0, "C_CSS_StartManualSnapshot", param, -1);
  add_object(add_osets(root.get()), puid, "IV", idx, true);
  return finish(kDstCss, std::string(), root);
}

// Each reason becomes its own Reason child inside Param, and each camera pair becomes an IV Res
// with no Param. An empty cameras list still writes an empty OSets.
RequestPtr make_css_query_storage_files(const RequestOrigin& origin, int offset, int count, std::uint32_t begin,
                                        std::uint32_t end, int type, const std::vector<std::string>& reasons,
                                        const std::vector<ResourcePair>& cameras) {
  XmlElement* param = new_param();
  set_attr(param, "Offset", offset);
  set_attr(param, "Count", count);
  set_attr_u(param, "Begin", begin);
  set_attr_u(param, "End", end);
  set_attr(param, "Type", type);
  for (const std::string& reason : reasons) add_element(param, "Reason")->set_text(reason.c_str());
  XmlElementPtr root = com_req(origin, "ST", 0, "C_CSS_QueryStorageFiles", param, -1);
  XmlElement* osets = add_osets(root.get());
  for (const auto& [puid, idx] : cameras) add_object(osets, puid, "IV", idx, false);
  return finish(kDstCss, std::string(), root);
}

// Sent to the GS destination. Unlike the storage commands, idx goes into the Idx of the ST Res.
RequestPtr make_gs_query_history_gps(const RequestOrigin& origin, int idx, int offset, int count, std::uint32_t begin,
                                     std::uint32_t end, const std::vector<ResourcePair>& sources) {
  XmlElement* param = new_param();
  set_attr(param, "Offset", offset);
  set_attr(param, "Count", count);
  set_attr_u(param, "Begin", begin);
  set_attr_u(param, "End", end);
  XmlElementPtr root = com_req(origin, "ST", idx, "C_GS_QueryHistoryGPSData", param, -1);
  // OSets is written only when there are sources, so an empty list sends the query with no OSets
  // at all.
  if (!sources.empty()) {
    XmlElement* osets = add_osets(root.get());
    for (const auto& [puid, source_idx] : sources) add_object(osets, puid, "GPS", source_idx, false);
  }
  return finish(kDstGs, std::string(), root);
}

}  // namespace gw
