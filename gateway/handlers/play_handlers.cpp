/*
 * Handles the page's play commands. startVideo2 queues one or two configuration requests to learn
 * the camera's codec, then creates a live play through the play manager and replies with its id.
 * The recorded-file handlers open a play of the given type at once. stopPlay2 and the steering
 * handlers look a play up by id and act only when it belongs to the caller's session token. Each
 * start returns 0 once it has replied or queued, otherwise an error code.
 */
#include "handlers/play_handlers.h"

#include "api/codes.h"
#include "api/replies.h"
#include "gwcommands/builders.h"
#include "gwcommands/readers.h"
#include "play/play_manager.h"
#include "play/play_video.h"
#include "session/session.h"

namespace gw {

namespace {

// reply_now fills in the playID and the type: 2 when the codec is H265, else 1.
constexpr char kPlayReply[] = "{\"msg\":\"OK\", \"playID\":\"%s\", \"type\":%d}";
constexpr char kOkReply[] = "{\"msg\":\"OK\"}";

}  // namespace

// --- startVideo2 -------------------------------------------------------------------------

int Handler_startVideo2::start(const RequestParams& params) {
  if (params.get_string("puid", puid_) != 0) return kErrParam;
  if (params.get_int_param("idx", idx_) != 0) return kErrParam;
  if (params.get_int_param("stream", stream_) != 0) return kErrParam;
  std::shared_ptr<Session> session = this->session();
  if (!session) return kErrNoSession;
  // Refused before the codec is asked for: the session may start no more plays.
  if (!context().plays.has_room(token(), session->login().requester)) return kErrNotFound;
  // Kind 0 marks the F_IV_Encoder request, so on_response knows whether a second try is still
  // open.
  return queue_request(make_get_config(session->origin(), puid_, "F_IV_Encoder", idx_), 0);
}

int Handler_startVideo2::on_response(int, PlatformRequest& request, int kind) {
  // An error answer simply has no readable codec.
  std::string codec = "H264";
  std::string value;
  // An answer without a value names no codec: it is as unreadable as a failed one.
  const bool readable = read_config_value(request.response, value) == 0 && !value.empty();
  // Only the first answer gets a second try: an unreadable F_IV_StreamEncoder answer (kind 1)
  // falls through and plays with H264.
  if (kind == 0 && !readable) {
    std::shared_ptr<Session> session = this->session();
    const int ret = session ? queue_request(make_get_config(session->origin(), puid_, "F_IV_StreamEncoder", idx_), 1)
                            : kErrNoSession;
    // A failed second request ends the wait with the late error form in the body; the method
    // itself still returns 0.
    if (ret != 0) reply_body(late_error_body(ret));
    return 0;
  }
  if (readable) codec = value;
  start_play(codec);
  return 0;
}

void Handler_startVideo2::start_play(const std::string& codec) {
  std::string play_id;
  std::shared_ptr<Session> session = this->session();
  const int ret = context().plays.create_realtime_play(session, puid_, idx_, stream_, codec, play_id);
  if (ret != 0) {
    // A -1 from create_realtime_play becomes kErrNoSession when the session is gone; any other
    // code is sent unchanged.
    reply_body(late_error_body(ret == -1 && !session ? kErrNoSession : ret));
    return;
  }
  // Example: codec "H265" gives type 2, "H264" or any other name gives 1.
  reply_now(kPlayReply, play_id.c_str(), codec == "H265" ? 2 : 1);
}

// --- stopPlay2 ---------------------------------------------------------------------------

int Handler_stopPlay2::start(const RequestParams& params) {
  std::string play_id;
  if (params.get_string("playID", play_id) != 0) return kErrParam;
  std::shared_ptr<Play> play = context().plays.get_play(play_id);
  // A play of another session is answered like a missing one.
  if (!play || play->session_token() != token()) return kErrNotFound;
  // This handler drops its reference before remove_play runs.
  play.reset();
  if (context().plays.remove_play(play_id) != 0) return kErrNotFound;
  reply_now(kOkReply);
  return 0;
}

// --- recorded files ----------------------------------------------------------------------

template <class P>
int VodFileHandler::open_file(const RequestParams& params, const char* holder) {
  std::string holder_id, path;
  if (params.get_string(holder, holder_id) != 0) return kErrParam;
  if (params.get_string("path", path) != 0) return kErrParam;
  std::shared_ptr<Session> session = this->session();
  if (!session) return kErrNoSession;
  std::string play_id;
  // The play manager takes the new play and fills play_id; its refusal code is returned unchanged.
  const int ret = context().plays.open_play(std::make_shared<P>(session, context().events, holder_id, path), play_id);
  if (ret != 0) return ret;
  reply_now(kPlayReply, play_id.c_str(), 1);
  return 0;
}

int Handler_vodCloudFile2::start(const RequestParams& params) { return open_file<Play_Vod_CloudFile>(params, "id"); }

int Handler_vodDeviceFile2::start(const RequestParams& params) {
  return open_file<Play_Vod_DeviceFile>(params, "puid");
}

// --- steering ----------------------------------------------------------------------------

int PlaySteeringHandler::start(const RequestParams& params) {
  std::string play_id;
  if (params.get_string("playID", play_id) != 0) return kErrParam;
  int number = 0;
  // When number_ is null nothing is read and act gets 0.
  if (number_ && params.get_int_param(number_, number) != 0) return kErrParam;
  std::shared_ptr<Play> play = context().plays.get_play(play_id);
  if (!play || play->session_token() != token()) return kErrNotFound;
  if (const int ret = act(*play, number); ret != 0) return ret;
  reply_now(kOkReply);
  return 0;
}

int Handler_enablePlayAudio::act(Play& play, int enable) {
  // Any nonzero value turns audio on; enable=2 counts like 1.
  play.set_audio_enabled(enable != 0);
  return 0;
}

int Handler_puaseVod2::act(Play& play, int) { return play.pause(); }

int Handler_restoreVod2::act(Play& play, int) { return play.resume(); }

int Handler_setVodSpeed2::act(Play& play, int speed) { return play.set_speed(speed); }

int Handler_setVodOffset2::act(Play& play, int offset) { return play.set_offset(offset); }

}  // namespace gw
