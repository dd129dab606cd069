// Pan-tilt-zoom control of a camera: the command goes to the device itself.
#include "gwcommands/readers.h"
#include "handlers/device_handlers.h"

namespace gw {

int PtzCommandHandler::start(const RequestParams& params) {
  std::string puid;
  int idx = 0;
  ParamReader args(params);
  args.str("puid", puid).num("idx", idx);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_ptz_command(origin, puid, command_, idx), read_param_children);
}

int Handler_C_PTZ_MoveToPresetPos::start(const RequestParams& params) {
  std::string puid;
  int idx = 0, preset = 0;
  ParamReader args(params);
  args.str("puid", puid).num("idx", idx).num("presetPos", preset);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_ptz_move_to_preset(origin, puid, idx, preset), read_param_children);
}

int Handler_C_PTZ_SetPresetPos::start(const RequestParams& params) {
  std::string puid;
  int idx = 0, preset = 0;
  ParamReader args(params);
  args.str("puid", puid).num("idx", idx).num("presetPos", preset);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_ptz_set_preset(origin, puid, idx, preset), read_param_children);
}

int Handler_C_PTZ_Turn::start(const RequestParams& params) {
  std::string puid, motion;
  int idx = 0;
  ParamReader args(params);
  args.str("puid", puid).num("idx", idx).str("motion", motion);
  if (args.result() != 0) return args.result();
  RequestOrigin origin;
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  return send(make_ptz_turn(origin, puid, idx, motion), read_param_children);
}

}  // namespace gw
