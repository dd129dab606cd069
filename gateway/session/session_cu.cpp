#include "session/session_cu.h"

#include <poll.h>
#include <string.h>

#include <climits>

namespace gw {

namespace {

// The signalling client's encryption mode of our requests (XOR).
constexpr int kCryptXor = 3;

}  // namespace

int map_nk_code(int c) { return c <= 0 ? c - 3000 : c + 3000; }

Session_CU::Session_CU() : Session(kClient) {}

// The base cannot reach this back end any more from its own destructor.
Session_CU::~Session_CU() { desctroy_i(); }

int Session_CU::create_i() {
  const LoginParams& login = this->login();
  unsigned char digest[16];
  NK_Md5(digest, login.password.c_str());
  log_debug(
      "Session_CU::create_i llNK_Create.. ip=%s, port=%d, username=%s, epid=%s, area_code=%s, client_type=%s, "
      "user_data=%s, fix_address=%d",
      login.address.c_str(), login.port, login.user.c_str(), login.epid.c_str(), area_code_.c_str(),
      client_type_.c_str(), user_data_.c_str(), login.fixed_address ? 1 : 0);
  int ret = llNK_Create(login.address.c_str(), static_cast<unsigned short>(login.port), login.user.c_str(), digest,
                        login.epid.c_str(), area_code_.c_str(), client_type_.c_str(), user_data_.c_str(),
                        login.fixed_address ? 1 : 0, nullptr, &hNK_);
  // The digest stands for the password: it does not outlive its use.
  explicit_bzero(digest, sizeof digest);
  if (ret != 0) {
    hNK_ = nullptr;
    log_error("Session_CU::create_i is faid! ret = %d", ret);
    return map_nk_code(ret);
  }
  // Whatever the platform sends is charged before the library holds it (a body that finds
  // no room ends the session); its requests are never taken here, so none is kept.
  llNK_SetHoldFun(hNK_, Session::hold_hook, static_cast<Session*>(this));
  llNK_SetMaxRecvRequestListLen(hNK_, 0);
  return 0;
}

int Session_CU::desctroy_i() {
  if (hNK_) {
    log_debug("Session_CU::desctroy_i NK_Delete..");
    NK_Delete(hNK_);
    hNK_ = nullptr;
  }
  return 0;
}

int Session_CU::get_connect_status_i() {
  int ret = llNK_GetConnectStatus(hNK_);
  if (ret == 1) return 1;
  if (ret != 0) {
    log_error("Session_CU::get_connect_status_i llNK_GetConnectStatus is faid! ret = %d", ret);
    return map_nk_code(ret);
  }
  int value = 0;
  if (llNK_GetUserIndex(hNK_, &value) == 0) user_index_ = value;
  const char* cuid = nullptr;
  if (llNK_GetCUID(hNK_, &cuid) == 0 && cuid) cuid_ = cuid;
  if (llNK_GetIsPlatform(hNK_, &value) == 0) set_platform_user(value);
  if (llNK_GetPriority(hNK_, &value) == 0) set_priority(value);
  return 0;
}

int Session_CU::run_i() {
  int ret = llNK_Run(hNK_);
  if (ret == 0 || ret == 1) return ret;
  log_error("Session_CU::run_i llNK_Run is faid! ret = %d", ret);
  return map_nk_code(ret);
}

int Session_CU::send_request_i(PlatformRequest& request) {
  // The terminating NUL travels with the text.
  if (request.request.size() >= static_cast<std::size_t>(INT_MAX)) return map_nk_code(2);
  std::uint32_t trans_id = 0;
  int ret = llNK_SendRequest(hNK_, request.dst_type, request.dst_id.c_str(), request.request.c_str(),
                             static_cast<int>(request.request.size()) + 1, kCryptXor, &trans_id);
  if (ret == 0) {
    request.trans_id = trans_id;
    return 0;
  }
  if (ret == 1) return 1;
  log_error("Session_CU::send_request_i is faid! ret = %d", ret);
  return map_nk_code(ret);
}

int Session_CU::recv_response_i(PlatformRequest& request) {
  char* body = nullptr;
  int len = 0;
  int value = 0;
  int ret = llNK_RecvResponse(hNK_, request.trans_id, &body, &len, &value);
  if (ret == 0) {
    if (body) {
      set_received_text(request.response, body, len > 0 ? static_cast<std::size_t>(len) : 0);
      NK_Free(hNK_, body);
    } else {
      request.response.clear();
    }
    return 0;
  }
  if (ret == 1) return 1;
  log_error("Session_CU::recv_response_i is faid! ret = %d", ret);
  return map_nk_code(ret);
}

int Session_CU::cancel_request_i(PlatformRequest& request) {
  log_debug("Session_CU::cancel_request_i.. trans_id=%d", static_cast<int>(request.trans_id));
  if (hNK_) llNK_CancelResponse(hNK_, request.trans_id);
  return 0;
}

int Session_CU::send_notify_i(const SessionNotification& notification) {
  if (notification.text.size() >= static_cast<std::size_t>(INT_MAX)) return map_nk_code(2);
  // A notification names no destination of its own: it goes to the platform.
  int ret = llNK_SendNotify(hNK_, 5, "", notification.text.c_str(), static_cast<int>(notification.text.size()) + 1,
                            notification.value);
  if (ret == 0 || ret == 1) return ret;
  log_error("Session_CU::send_notify_i is faid! ret = %d", ret);
  return map_nk_code(ret);
}

int Session_CU::recv_notify_i(std::unique_ptr<SessionNotification>& out) {
  out.reset();
  char* body = nullptr;
  int len = 0;
  int value = 0;
  int ret = llNK_RecvNotify(hNK_, &body, &len, &value);
  const bool platform_user = this->platform_user() == 1;
  if (ret == 1 || !platform_user) {
    // Users who are not platform users receive only the extended notifications.
    if (ret == 0 && body) NK_Free(hNK_, body);
    body = nullptr;
    len = 0;
    int type = 0;
    ret = llNK_RecvNotifyEx(hNK_, &type, &body, &len, &value);
  }
  if (ret == 0) {
    auto notification = std::make_unique<SessionNotification>();
    if (body) {
      set_received_text(notification->text, body, len > 0 ? static_cast<std::size_t>(len) : 0);
      NK_Free(hNK_, body);
    }
    notification->value = value;
    out = std::move(notification);
    return 0;
  }
  if (ret == 1) return 1;
  log_error("Session_CU::recv_notify_i is faid! ret = %d", ret);
  return map_nk_code(ret);
}

bool Session_CU::messages_waiting_i() {
  if (!hNK_) return true;
  int sock = -1, events = 0;
  // 3: answers or notifications received; anything but 0 is for the calls to report.
  if (llNK_GetPollInfo(hNK_, &sock, &events) != 0) return true;
  // A request's time-out is found by its receive call.
  int due_ms = 0;
  return llNK_GetTimerInfo(hNK_, &due_ms) != 0 || due_ms == 0;
}

void Session_CU::socket_ready_i() {
  // From the first report on, the library reads its socket only when it was reported ready
  // since a read found it drained: the receive calls of a pass then take what the run read.
  if (hNK_) llNK_SetSocketReady(hNK_);
}

Wait Session_CU::wait_i() {
  if (!hNK_) return Wait::soon();
  int sock = -1, events = 0;
  const int ret = llNK_GetPollInfo(hNK_, &sock, &events);
  // Messages already received are for the next pass at once; the socket stays watched, so
  // that what arrives meanwhile is reported. A failed library is for the next pass too.
  if (ret == 3 && sock >= 0) return Wait{Wait::Pace::Now, sock, POLLIN, -1};
  if (ret != 0 && ret != 1) return Wait::now();
  // Resolving the platform's name or a proxy's hand-shake: asked again soon.
  if (ret == 1 || sock < 0) return Wait::soon();
  short wanted = 0;
  if (events & NK_WAIT_READ) wanted |= POLLIN;
  if (events & NK_WAIT_WRITE) wanted |= POLLOUT;
  // Answers, notifications, and the platform's close all arrive on the socket; besides it
  // only the library's timers (keepalive, time-outs) need a pass.
  int due_ms = -1;
  if (llNK_GetTimerInfo(hNK_, &due_ms) != 0) return Wait::now();
  return Wait::socket(sock, wanted, due_ms);
}

int make_client_session(const LoginParams&, std::shared_ptr<Session>& out) {
  out = std::make_shared<Session_CU>();
  return 0;
}

}  // namespace gw
