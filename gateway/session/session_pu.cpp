#include "session/session_pu.h"

#include <poll.h>
#include <string.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "gwcommands/readers.h"
#include "gwxml/xml_dom.h"
#include "text/secrets.h"

namespace gw {

namespace {

// The destination of the user login: the enterprise service.
constexpr int kDstEnterprise = 24;
// Notifications of the gateway go out as plain notifications (message type 3).
constexpr int kNotifyType = 3;
constexpr const char* kTerminalType = "CMD";

// The producer's reads keep its built-in defaults.
const char* read_config(void*, const char*, const char* def) { return def; }
// The gateway publishes no media as a device: the media and talk callbacks do nothing.
void start_video(void*, int, int, int) {}
void set_bitrate_frame_rate(void*, int, int, int) {}
void request_key_frame(void*, int) {}
void start_audio(void*, int) {}
void start_read_audio(void*) {}
void start_gps(void*) {}
void talk_disconnect(void*) {}

// One element with its attributes as the DOM writes it ("<Param a="v"></Param>"), values
// escaped.
std::string leaf_element_text(const char* name,
                              const std::initializer_list<std::pair<const char*, std::string>>& attrs) {
  XmlElement element(name);
  // Each byte grows to at most 6 ("&quot;"); names, quotes and the tags add the rest.
  std::size_t size = 2 * std::strlen(name) + 8;
  for (const auto& [key, value] : attrs) {
    element.add_attribute(key, value.c_str());
    size += std::strlen(key) + 4 + 6 * value.size();
  }
  element.set_text("");
  std::string buffer(size, '\0');
  StringFormatter out(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  element.format(out, 0);
  buffer.resize(out.bytes_written());
  // The writer ends every element with a line end, which the register request has not.
  if (buffer.size() >= 2 && buffer.compare(buffer.size() - 2, 2, "\r\n") == 0) buffer.resize(buffer.size() - 2);
  return buffer;
}

}  // namespace

int map_zrp_code(int c) { return c <= 0 ? c - 9000 : c + 9000; }

std::string make_ec_register_text(const std::string& epid, const std::string& user, const std::string& password) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><M Type=\"ComReq\"><C Type=\"C\"><Res Type=\"ST\" Idx=\"0\" "
      "OptID=\"C_EC_Register\">";
  text += leaf_element_text("Param", {{"Protocol", "2"},
                                      {"EPID", epid},
                                      {"LoginID", user},
                                      {"Password", password},
                                      {"TerminalType", kTerminalType},
                                      {"Channel", "1"}});
  text += "</Res></C></M>";
  return text;
}

Session_PU::Session_PU(std::string device_password) : Session(kDevice), device_password_(std::move(device_password)) {}

// The base cannot reach this back end any more from its own destructor.
Session_PU::~Session_PU() {
  desctroy_i();
  explicit_bzero(device_password_.data(), device_password_.size());
}

void Session_PU::on_write_config(void* user, const char* key, const char* value) {
  static_cast<Session_PU*>(user)->log_debug("ZRP_WriteConfig_Callback..  cpszID = %s cpszValue = %s ", key ? key : "",
                                            value ? value : "");
}

int Session_PU::create_i() {
  const LoginParams& login = this->login();
  unsigned char digest[16];
  unsigned char producer_password[64] = {};
  ZRP_Md5(digest, device_password_.c_str());
  ZRP_InitProducerPsw(producer_id_, producer_password);

  puid_ = login.puid.empty() ? login.user + "@" + login.epid : login.puid;
  log_debug(
      "Session_PU::create_i ZRP_Create.. ip=%s, port=%d, puid=%s, producer_id=%d, dev_id=%s, model=%s, "
      "soft_version=%s,  hard_type=%s, hard_version=%s, fix_address=%d",
      login.address.c_str(), login.port, puid_.c_str(), producer_id_, dev_id_.c_str(), model_.c_str(),
      soft_version_.c_str(), hard_type_.c_str(), hard_version_.c_str(), login.fixed_address ? 1 : 0);
  int ret = ZRP_Create(login.address.c_str(), static_cast<unsigned short>(login.port), puid_.c_str(), digest,
                       producer_id_, producer_password, dev_id_.c_str(), model_.c_str(), soft_version_.c_str(),
                       hard_type_.c_str(), hard_version_.c_str(), login.fixed_address ? 1 : 0, &hZRP_);
  // The digest and the producer password stand for secrets: they do not outlive their use.
  explicit_bzero(digest, sizeof digest);
  explicit_bzero(producer_password, sizeof producer_password);
  if (ret != 0) {
    hZRP_ = nullptr;
    log_error("Session_PU::create_i ZRP_Create failed! ret=%d", ret);
    return map_zrp_code(ret);
  }
  register_sent_ = false;
  // Whatever the platform sends is charged before the producer holds it (a body that finds
  // no room ends the session), and so are its requests while they wait for their answers.
  ZRP_SetHoldFun(hZRP_, Session::hold_hook, static_cast<Session*>(this));

  ZRP_SetConfigCallback(hZRP_, this, read_config, on_write_config);
  ZRP_SetVideoCallback(hZRP_, this, start_video, set_bitrate_frame_rate, request_key_frame);
  ZRP_SetAudioCallback(hZRP_, this, start_audio);
  ZRP_SetReadAudioCallback(hZRP_, this, start_read_audio);
  ZRP_SetGPSCallback(hZRP_, this, start_gps);
  ZRP_SetTalkCallback(hZRP_, this, talk_disconnect, talk_disconnect);

  ZRP_AddRes(hZRP_, "ST", station_name_.c_str(), "", 1);
  for (int n = 1; n <= camera_count_; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "Camera%d", n);
    ZRP_AddRes(hZRP_, "IV", name, "", 1);
    std::snprintf(name, sizeof name, "AudioIn%d", n);
    ZRP_AddRes(hZRP_, "IA", name, "", 1);
  }
  ZRP_AddRes(hZRP_, "OA", "AudioOut", "", 1);
  return 0;
}

int Session_PU::desctroy_i() {
  if (hZRP_) {
    log_debug("Session_PU::desctroy_i ZRP_Delete..");
    ZRP_Delete(hZRP_);
    hZRP_ = nullptr;
  }
  return 0;
}

int Session_PU::get_connect_status_i() {
  int ret = ZRP_Run(hZRP_);
  if (ret == 1) return 1;
  if (ret != 0) {
    log_error("Session_PU::get_connect_status_i ZRP_Run failed! ret=%d", ret);
    return map_zrp_code(ret);
  }

  if (!register_sent_) {
    const LoginParams& login = this->login();
    std::string text = make_ec_register_text(login.epid, login.user, login.password);
    // The request carries the page's password: only the fact that it goes out is logged.
    log_debug("Session_PU::get_connect_status_i ZRP_SendRequest C_EC_Register.. epid=%s, login_id=%s",
              login.epid.c_str(), login.user.c_str());
    unsigned int trans_id = 0;
    ret = ZRP_SendRequest(hZRP_, kDstEnterprise, "", text.c_str(), &trans_id);
    explicit_bzero(text.data(), text.size());
    if (ret == 0) {
      register_trans_id_ = trans_id;
      register_sent_ = true;
      return 1;
    }
    if (ret == 1) return 1;
    log_error("Session_PU::get_connect_status_i ZRP_SendRequest failed! ret=%d", ret);
    return map_zrp_code(ret);
  }

  char* msg = nullptr;
  ret = ZRP_RecvResponse(hZRP_, register_trans_id_, &msg);
  if (ret == 1) return 1;
  if (ret != 0) {
    log_error("Session_PU::get_connect_status_i ZRP_RecvResponse failed! ret=%d", ret);
    return map_zrp_code(ret);
  }
  std::string answer = msg ? msg : "";
  if (msg) ZRP_Free(hZRP_, msg);
  // The answer is logged with its secrets masked: a platform may echo the request, password
  // and all.
  log_debug("Session_PU::get_connect_status_i ZRP_RecvResponse ok. rsp=%s", text::mask_secrets(answer).c_str());
  return read_register_answer(answer);
}

int Session_PU::read_register_answer(const std::string& text) {
  PlatformResponse rsp;
  int ret = parse_response(text, rsp);
  if (ret != 0) return ret;
  return read_error(rsp.first_res(), nullptr);
}

int Session_PU::run_i() {
  // The producer's notification receive makes its run step first: one call is the pass's
  // step, and whatever notification it brings waits for the pass to take it.
  std::unique_ptr<SessionNotification> notification;
  const int ret = take_notification(notification);
  stepped_without_notification_ = ret == 1;
  if (ret == 0) {
    stepped_notification_ = std::move(notification);
    return 0;
  }
  if (ret == 1) return 0;
  log_error("Session_PU::run_i ZRP_RecvNotify failed! ret=%d", ret);
  return map_zrp_code(ret);
}

int Session_PU::send_request_i(PlatformRequest& request) {
  unsigned int trans_id = 0;
  int ret = ZRP_SendRequest(hZRP_, request.dst_type, request.dst_id.c_str(), request.request.c_str(), &trans_id);
  if (ret == 0) {
    request.trans_id = trans_id;
    return 0;
  }
  if (ret == 1) return 1;
  log_error("Session_PU::send_request_i ZRP_SendRequest failed! ret=%d", ret);
  return map_zrp_code(ret);
}

int Session_PU::recv_response_i(PlatformRequest& request) {
  char* msg = nullptr;
  int ret = ZRP_RecvResponse(hZRP_, request.trans_id, &msg);
  if (ret == 0) {
    if (msg) {
      request.response = msg;
      ZRP_Free(hZRP_, msg);
    } else {
      request.response.clear();
    }
    return 0;
  }
  if (ret == 1) return 1;
  log_error("Session_PU::recv_response_i ZRP_RecvResponse failed! ret=%d, trans_id=%d", ret,
            static_cast<int>(request.trans_id));
  return map_zrp_code(ret);
}

// The producer forgets an unclaimed answer by itself after its 30 s limit.
int Session_PU::cancel_request_i(PlatformRequest&) { return 0; }

int Session_PU::send_notify_i(const SessionNotification& notification) {
  // A notification names no destination of its own: it goes to the service the device
  // session speaks to.
  int ret = ZRP_SendNotifyWithDst(hZRP_, kDstEnterprise, "", notification.text.c_str(), kNotifyType);
  if (ret == 0 || ret == 1) return ret;
  log_error("Session_PU::send_notify_i ZRP_SendNotifyWithDst failed! ret=%d", ret);
  return map_zrp_code(ret);
}

int Session_PU::take_notification(std::unique_ptr<SessionNotification>& out) {
  out.reset();
  char* msg = nullptr;
  const int ret = ZRP_RecvNotify(hZRP_, &msg);
  if (ret != 0) return ret;
  auto notification = std::make_unique<SessionNotification>();
  if (msg) {
    notification->text = msg;
    ZRP_Free(hZRP_, msg);
  }
  out = std::move(notification);
  return 0;
}

int Session_PU::recv_notify_i(std::unique_ptr<SessionNotification>& out) {
  if (stepped_notification_) {
    out = std::move(stepped_notification_);
    return 0;
  }
  if (stepped_without_notification_) {
    stepped_without_notification_ = false;
    out.reset();
    return 1;
  }
  const int ret = take_notification(out);
  if (ret == 0 || ret == 1) return ret;
  log_error("Session_PU::recv_notify_i ZRP_RecvNotify failed! ret=%d", ret);
  return map_zrp_code(ret);
}

Wait Session_PU::wait_i() {
  if (!hZRP_) return Wait::soon();
  int sock = -1, events = 0;
  const int ret = ZRP_GetPollInfo(hZRP_, &sock, &events);
  // Between the device's registration and the user login's answer no pass takes
  // notifications: one that came early waits for the answer at the short interval, not in
  // a loop. (Before, the work at once is the next step of the registration.)
  if (ret == 3 && register_sent_ && state() != SessionState::Running) return Wait::soon();
  // Received messages, the session still to be made, or a failure are for the next pass at
  // once; the failure is reported by its step.
  if (ret != 0 && ret != 1) return Wait::now();
  // Resolving the access server's name, or channels on their own timers: asked again soon.
  if (ret == 1 || sock < 0) return Wait::soon();
  short wanted = 0;
  if (events & ZRP_WAIT_READ) wanted |= POLLIN;
  if (events & ZRP_WAIT_WRITE) wanted |= POLLOUT;
  // Answers, the platform's requests and notifications, and its close arrive on the
  // socket; what waits besides (keepalives, time-outs) has seconds to spare for the
  // session thread's slow tick.
  return Wait::socket(sock, wanted);
}

SessionFactory make_device_session_factory(std::string device_password) {
  return [device_password = std::move(device_password)](const LoginParams&, std::shared_ptr<Session>& out) {
    out = std::make_shared<Session_PU>(device_password);
    return 0;
  };
}

}  // namespace gw
