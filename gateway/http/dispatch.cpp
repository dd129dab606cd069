/*
 * Maps each URI path the gateway serves to a factory that builds that path's handler for one
 * request, given the handler context, the URI, the session token and the connection. The table is
 * built once, on first use, as a function-local static and handed out by reference. Several paths
 * can share a handler class, as the two C_CAS_QueryPUIDRes entries do.
 */
#include "http/dispatch.h"

#include "handlers/device_handlers.h"
#include "handlers/download_handlers.h"
#include "handlers/play_handlers.h"
#include "handlers/query_handlers.h"
#include "handlers/talk_handlers.h"

namespace gw {

namespace {

// One instantiation per handler class gives every route a plain function of the same signature, so
// all table entries share one factory type.
template <class T>
std::unique_ptr<Handler> make(const HandlerContext& context, const std::string& uri, const std::string& token,
                              httpkit::ConnId conn) {
  // Every handler is built from these four arguments; the steering handlers add their parameter
  // name in their own constructors.
  return std::make_unique<T>(context, uri, token, conn);
}

}  // namespace

const std::vector<Route>& dispatch_table() {
  // A function-local static is initialized only once, even when first calls run concurrently, so
  // every caller sees the same table.
  static const std::vector<Route> table = {
      {"/zenoth/CAS/C_CAS_QueryDomainRoad", make<Handler_C_CAS_QueryDomainRoad>},
      {"/zenoth/CAS/C_CAS_QueryPUIDRes", make<Handler_C_CAS_QueryPUIDRes>},
      {"/zenoth/C_CAS_QueryPUIDRes", make<Handler_C_CAS_QueryPUIDRes>},
      {"/zenoth/CAS/C_CAS_QueryPUIDSets", make<Handler_C_CAS_QueryPUIDSets>},
      {"/zenoth/CAS/C_CAS_QueryPUGroupInfo", make<Handler_C_CAS_QueryPUGroupInfo>},
      {"/zenoth/CAS/C_CAS_QueryPUGroupNode", make<Handler_C_CAS_QueryPUGroupNode>},
      {"/zenoth/CAS/C_CAS_QueryPUGroupResource", make<Handler_C_CAS_QueryPUGroupResource>},
      {"/zenoth/stopPlay2", make<Handler_stopPlay2>},
      {"/zenoth/video/startVideo2", make<Handler_startVideo2>},
      {"/zenoth/audio/startTalk2", make<Handler_startTalk2>},
      {"/zenoth/audio/startCall2", make<Handler_startCall2>},
      {"/zenoth/enablePlayAudio", make<Handler_enablePlayAudio>},
      {"/zenoth/PTZ/C_PTZ_StopPictureZoom", make<Handler_C_PTZ_StopPictureZoom>},
      {"/zenoth/PTZ/C_PTZ_StopFocusMove", make<Handler_C_PTZ_StopFocusMove>},
      {"/zenoth/PTZ/C_PTZ_MakeFocusNear", make<Handler_C_PTZ_MakeFocusNear>},
      {"/zenoth/PTZ/C_PTZ_MakeFocusFar", make<Handler_C_PTZ_MakeFocusFar>},
      {"/zenoth/PTZ/C_PTZ_ZoomInPicture", make<Handler_C_PTZ_ZoomInPicture>},
      {"/zenoth/PTZ/C_PTZ_ZoomOutPicture", make<Handler_C_PTZ_ZoomOutPicture>},
      {"/zenoth/PTZ/C_PTZ_MoveToPresetPos", make<Handler_C_PTZ_MoveToPresetPos>},
      {"/zenoth/PTZ/C_PTZ_SetPresetPos", make<Handler_C_PTZ_SetPresetPos>},
      {"/zenoth/PTZ/C_PTZ_Turn", make<Handler_C_PTZ_Turn>},
      {"/zenoth/RawRequest", make<Handler_RawRequest>},
      {"/zenoth/PTZ/C_PTZ_GotoOriginalPresetPos", make<Handler_C_PTZ_GotoOriginalPresetPos>},
      {"/zenoth/CSS/C_CSS_StopManualStorage", make<Handler_C_CSS_StopManualStorage>},
      {"/zenoth/CSS/C_CSS_StartManualStorage", make<Handler_C_CSS_StartManualStorage>},
      {"/zenoth/CSS/C_CSS_StartManualSnapshot", make<Handler_C_CSS_StartManualSnapshot>},
      {"/zenoth/CSS/C_CSS_QueryStorageFiles", make<Handler_C_CSS_QueryStorageFiles>},
      {"/zenoth/GPS/C_GS_QueryHistoryGPSData", make<Handler_C_GS_QueryHistoryGPSData>},
      {"/zenoth/SG/C_SG_QueryRecordFiles", make<Handler_C_SG_QueryRecordFiles>},
      {"/zenoth/SG/C_SG_StartRecord", make<Handler_C_SG_StartRecord>},
      {"/zenoth/SG/C_SG_StopRecord", make<Handler_C_SG_StopRecord>},
      {"/zenoth/SG/C_SG_StartSnapshot", make<Handler_C_SG_StartSnapshot>},
      {"/zenoth/stopDownload2", make<Handler_stopDownload2>},
      {"/zenoth/downloadCloudFile2", make<Handler_downloadCloudFile2>},
      {"/zenoth/downloadDeviceFile2", make<Handler_downloadDeviceFile2>},
      {"/zenoth/puaseDownload2", make<Handler_puaseDownload2>},
      {"/zenoth/restoreDownload2", make<Handler_restoreDownload2>},
      {"/zenoth/vodCloudFile2", make<Handler_vodCloudFile2>},
      {"/zenoth/vodDeviceFile2", make<Handler_vodDeviceFile2>},
      {"/zenoth/puaseVod2", make<Handler_puaseVod2>},
      {"/zenoth/restoreVod2", make<Handler_restoreVod2>},
      {"/zenoth/setVodSpeed2", make<Handler_setVodSpeed2>},
      {"/zenoth/setVodOffset2", make<Handler_setVodOffset2>},
  };
  // The reference stays valid for the rest of the program, since the table is never destroyed
  // before exit.
  return table;
}

}  // namespace gw
