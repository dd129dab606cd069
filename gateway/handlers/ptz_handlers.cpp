// Pan-tilt-zoom control of a camera: the command goes to the device itself.
#include "gwcommands/readers.h"
#include "handlers/device_handlers.h"

namespace gw {

int PtzCommandHandler::start(const RequestParams& params) {
  std::string puid;
  int idx = 0;
  ParamReader args(params);
  // ParamReader keeps the first bad or missing parameter's result, and send_built returns it
  // before the session is checked.
  args.str("puid", puid).num("idx", idx);
  // The answer is read by read_param_children and goes out with send's default reply kind 1.
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_ptz_command(origin, puid, command_, idx); },
      read_param_children);
}

int PtzPresetHandler::start(const RequestParams& params) {
  std::string puid;
  int idx = 0, preset = 0;
  ParamReader args(params);
  // build_ is the handler's own request builder and receives the preset position as read.
  args.str("puid", puid).num("idx", idx).num("presetPos", preset);
  return send_built(
      args, [&](const RequestOrigin& origin) { return build_(origin, puid, idx, preset); }, read_param_children);
}

int Handler_C_PTZ_Turn::start(const RequestParams& params) {
  std::string puid, motion;
  int idx = 0;
  ParamReader args(params);
  args.str("puid", puid).num("idx", idx).str("motion", motion);
  return send_built(
      args, [&](const RequestOrigin& origin) { return make_ptz_turn(origin, puid, idx, motion); }, read_param_children);
}

}  // namespace gw
