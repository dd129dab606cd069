// Commands addressed to the device itself (destination 201, id = PUID): PTZ, configuration
// reads and the device's own recording and snapshots.
#include "skeleton.h"

namespace gw {

using namespace detail;

// A PTZ command with no arguments. add_res gives the Res type PTZ, the given idx and an empty
// Param, and the request goes to the device addressed by puid.
RequestPtr make_ptz_command(const RequestOrigin& origin, const std::string& puid, const std::string& command, int idx) {
  return finish(kDstDevice, puid, com_req(origin, "PTZ", idx, command, nullptr, -1));
}

// Shared by the set-preset and move-to-preset commands: they differ only in OptID and carry the
// preset number as PresetPos.
static RequestPtr ptz_preset(const RequestOrigin& origin, const std::string& puid, const char* command, int idx,
                             int preset_pos) {
  XmlElement* param = new_param();
  set_attr(param, "PresetPos", preset_pos);
  return finish(kDstDevice, puid, com_req(origin, "PTZ", idx, command, param, -1));
}

RequestPtr make_ptz_move_to_preset(const RequestOrigin& origin, const std::string& puid, int idx, int preset_pos) {
  return ptz_preset(origin, puid, "C_PTZ_MoveToPresetPos", idx, preset_pos);
}

RequestPtr make_ptz_set_preset(const RequestOrigin& origin, const std::string& puid, int idx, int preset_pos) {
  return ptz_preset(origin, puid, "C_PTZ_SetPresetPos", idx, preset_pos);
}

// Maps a motion word to its command by exact, case-sensitive comparison, so "Left" matches
// nothing.
RequestPtr make_ptz_turn(const RequestOrigin& origin, const std::string& puid, int idx, const std::string& motion) {
  static const struct {
    const char* motion;
    const char* command;
  } kTurns[] = {
      {"left", "C_PTZ_StartTurnLeft"}, {"right", "C_PTZ_StartTurnRight"}, {"up", "C_PTZ_StartTurnUp"},
      {"down", "C_PTZ_StartTurnDown"}, {"stop", "C_PTZ_StopTurn"},
  };
  // When no entry matches, command stays empty and is passed on unchanged.
  std::string command;
  for (const auto& turn : kTurns)
    if (motion == turn.motion) command = turn.command;
  return make_ptz_command(origin, puid, command, idx);
}

// Uses a ComReq of class G instead of com_req. The option becomes the OptID of an IV Res at idx,
// with an empty Param and Stream="0".
RequestPtr make_get_config(const RequestOrigin& origin, const std::string& puid, const std::string& option, int idx) {
  XmlElement* c = nullptr;
  XmlElementPtr root = build_com_req("G", origin.priority, origin.epid, &c);
  add_res(c, "IV", idx, option, nullptr, 0);
  return finish(kDstDevice, puid, root);
}

// The channel travels as IVIdx inside Param, while the SG Res itself stays at index 0.
RequestPtr make_sg_start_record(const RequestOrigin& origin, const std::string& puid, const std::string& reason,
                                int iv_idx, int duration) {
  XmlElement* param = new_param();
  set_attr(param, "Reason", reason);
  set_attr(param, "IVIdx", iv_idx);
  set_attr(param, "Duration", duration);
  return finish(kDstDevice, puid, com_req(origin, "SG", 0, "C_SG_StartRecord", param, -1));
}

// Interval 6000 and Num 1 are fixed. Here idx fills both the Res Idx and IVIdx.
RequestPtr make_sg_start_snapshot(const RequestOrigin& origin, const std::string& puid, const std::string& reason,
                                  int idx) {
  XmlElement* param = new_param();
  set_attr(param, "Reason", reason);
  set_attr(param, "IVIdx", idx);
  param->add_attribute("Interval", "6000");
  param->add_attribute("Num", "1");
  return finish(kDstDevice, puid, com_req(origin, "SG", idx, "C_SG_StartSnapshot", param, -1));
}

// The recording is named by FileNameTail; idx again fills both the Res Idx and IVIdx.
RequestPtr make_sg_stop_record(const RequestOrigin& origin, const std::string& puid, const std::string& file_name_tail,
                               int idx) {
  XmlElement* param = new_param();
  set_attr(param, "FileNameTail", file_name_tail);
  set_attr(param, "IVIdx", idx);
  return finish(kDstDevice, puid, com_req(origin, "SG", idx, "C_SG_StopRecord", param, -1));
}

// ReasonSets is always written, even with no reasons. The channel goes in Param's Idx, and the SG
// Res stays at index 0.
RequestPtr make_sg_query_record_files(const RequestOrigin& origin, const std::string& puid,
                                      const std::string& logic_mode, int idx, int offset, int count, int type,
                                      std::uint32_t begin, std::uint32_t end, const std::vector<std::string>& reasons) {
  XmlElement* param = new_param();
  set_attr(param, "LogicMode", logic_mode);
  set_attr(param, "Idx", idx);
  set_attr(param, "Offset", offset);
  set_attr(param, "Count", count);
  set_attr(param, "Type", type);
  set_attr_u(param, "Begin", begin);
  set_attr_u(param, "End", end);
  XmlElement* reason_sets = add_element(param, "ReasonSets");
  for (const std::string& reason : reasons) add_element(reason_sets, "Reason")->set_text(reason.c_str());
  return finish(kDstDevice, puid, com_req(origin, "SG", 0, "C_SG_QueryRecordFiles", param, -1));
}

}  // namespace gw
