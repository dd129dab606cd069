// Builders of every platform command the gateway sends. Each one builds the document with
// the gateway's XML DOM, serialises it and returns a new request with its destination;
// none fails. Values are written through the DOM, which escapes them, so page text never
// becomes markup. Signed numbers are written as "%d"; begin/end/start/rate times as "%u".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gwcommands/platform_request.h"

class XmlElement;

namespace gw {

using RequestPtr = std::unique_ptr<PlatformRequest>;
using XmlElementPtr = std::unique_ptr<XmlElement>;
// A camera of a device: (PUID, video input index).
using ResourcePair = std::pair<std::string, int>;

// --- skeletons and serialisation -------------------------------------------------------

// <M Type="CusReq"><C Type="C" OptID="command">; `c` receives the C element.
XmlElementPtr build_cus_req(const std::string& command, XmlElement** c);
// <M Type="ComReq"><C Type="c_type" Prio=".." [EPID=".."]>; `c` receives the C element.
XmlElementPtr build_com_req(const char* c_type, int priority, const std::string& epid, XmlElement** c);
// Appends <Res Type Idx OptID [Stream]> to `c` with `param` under it (a new empty Param
// when null; the Res owns it either way). A stream of -1 writes no Stream attribute.
XmlElement* add_res(XmlElement* c, const char* res_type, int idx, const std::string& command, XmlElement* param,
                    int stream);
// The declaration line and the tree, one space of indent per level, CR LF line ends.
std::string xml_to_string(const XmlElement* root);

// --- access server (CusReq, destination 3) --------------------------------------------

// `child_name` empty: the attributes go on C itself. Names (of the child and of the
// attributes here and in every name/value map) that are not XML names are left out.
RequestPtr make_cas_request(const std::string& command, const std::string& child_name, const NameValueMap& attributes);
RequestPtr make_query_puid_sets(const std::string& domain_road, int offset, int count);
RequestPtr make_query_puid_res(const std::vector<std::string>& puids);
RequestPtr make_query_pu_group_node(int offset, int count);
RequestPtr make_query_pu_group_resource(int offset, int count);

// --- storage service (destination 14) and GPS service (destination 33) -----------------

RequestPtr make_css_download_file(const RequestOrigin& origin, const std::string& id, const std::string& pathname,
                                  const std::string& ip, const std::string& token, int offset, int length, int port);
RequestPtr make_css_vod_file(const RequestOrigin& origin, const std::string& pathname, const std::string& id,
                             std::uint32_t start, std::uint32_t rate, const std::string& ip, const std::string& token,
                             int port);
RequestPtr make_css_stop_manual_storage(const RequestOrigin& origin, const std::string& id);
RequestPtr make_css_start_manual_storage(const RequestOrigin& origin, const std::string& reason, int duration, int type,
                                         int reserve_day, int file_length, const std::string& puid, int idx);
RequestPtr make_css_start_manual_snapshot(const RequestOrigin& origin, const std::string& reason,
                                          const std::string& puid, int idx);
RequestPtr make_css_query_storage_files(const RequestOrigin& origin, int offset, int count, std::uint32_t begin,
                                        std::uint32_t end, int type, const std::vector<std::string>& reasons,
                                        const std::vector<ResourcePair>& cameras);
RequestPtr make_gs_query_history_gps(const RequestOrigin& origin, int idx, int offset, int count, std::uint32_t begin,
                                     std::uint32_t end, const std::vector<ResourcePair>& sources);

// --- enterprise service of device-mode logins (destination 24) ------------------------

RequestPtr make_ec_request(const RequestOrigin& origin, const std::string& command, const NameValueMap& params);
RequestPtr make_ec_query_user_devices(const RequestOrigin& origin, int offset, int count,
                                      const std::string& domain_road);
RequestPtr make_ec_query_device_group(const RequestOrigin& origin, const std::string& domain_road, int offset,
                                      int count, int mode);
RequestPtr make_ec_query_device_group_resource(const RequestOrigin& origin, const std::string& domain_road, int offset,
                                               int count);
RequestPtr make_ec_query_puid_res(const RequestOrigin& origin, const std::string& domain_road,
                                  const std::vector<std::string>& puids);

// --- the device itself (destination 201, id = PUID) -----------------------------------

RequestPtr make_ptz_command(const RequestOrigin& origin, const std::string& puid, const std::string& command, int idx);
RequestPtr make_ptz_move_to_preset(const RequestOrigin& origin, const std::string& puid, int idx, int preset_pos);
RequestPtr make_ptz_set_preset(const RequestOrigin& origin, const std::string& puid, int idx, int preset_pos);
// "left", "right", "up", "down", "stop"; any other word sends an empty OptID.
RequestPtr make_ptz_turn(const RequestOrigin& origin, const std::string& puid, int idx, const std::string& motion);
// Configuration read ("G") of an option of video input idx, stream 0.
RequestPtr make_get_config(const RequestOrigin& origin, const std::string& puid, const std::string& option, int idx);
RequestPtr make_sg_start_record(const RequestOrigin& origin, const std::string& puid, const std::string& reason,
                                int iv_idx, int duration);
RequestPtr make_sg_start_snapshot(const RequestOrigin& origin, const std::string& puid, const std::string& reason,
                                  int idx);
RequestPtr make_sg_stop_record(const RequestOrigin& origin, const std::string& puid, const std::string& file_name_tail,
                               int idx);
RequestPtr make_sg_query_record_files(const RequestOrigin& origin, const std::string& puid,
                                      const std::string& logic_mode, int idx, int offset, int count, int type,
                                      std::uint32_t begin, std::uint32_t end, const std::vector<std::string>& reasons);

// --- scheduler: media tokens and channels (destination 5) ------------------------------

// `res_type` is "IV" for video; a stream of -1 writes no Stream attribute.
RequestPtr make_start_stream(const RequestOrigin& origin, const std::string& puid, const std::string& res_type, int idx,
                             int stream);
RequestPtr make_start_talk(const RequestOrigin& origin, const std::string& puid);
RequestPtr make_request_token_pair(const RequestOrigin& origin);
// `inner_command` is C_SG_VODFile_PushMode or C_SG_DownLoadFile_PushMode; `params` become
// the attributes of the inner Param.
RequestPtr make_open_channel(const RequestOrigin& origin, const std::string& puid, const std::string& inner_command,
                             const NameValueMap& params);

}  // namespace gw
