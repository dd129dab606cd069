// What the query and device-command handlers share: reading their parameters, building one
// platform request, queuing it on the caller's session and turning the answer into the
// page's reply body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gwcommands/builders.h"
#include "handlers/handler.h"
#include "http/request_params.h"

namespace gw {

// Turns the response text of an answered request into the reply body: 0, or the code
// of the late-reply form.
using AnswerReader = int (*)(const std::string& response, std::string& body);

// Reads a handler's parameters in order and remembers whether a required one was missing.
// After the first missing one nothing more is read.
class ParamReader {
 public:
  explicit ParamReader(const httpkit::Request& request) : params_(request) {}

  ParamReader& str(std::string_view name, std::string& out) {
    if (!missing_ && params_.get_string(name, out) != 0) missing_ = true;
    return *this;
  }
  ParamReader& num(std::string_view name, int& out) {
    if (!missing_ && params_.get_int_param(name, out) != 0) missing_ = true;
    return *this;
  }
  // A time (seconds): written unsigned by the commands, so the page's text is taken modulo
  // 2^32 as the platform's 32-bit field does, times after 2038 included.
  ParamReader& time(std::string_view name, std::uint32_t& out);
  // Optional ones keep the caller's default when absent.
  ParamReader& opt_str(std::string_view name, std::string& out) {
    if (!missing_) params_.get_string(name, out);
    return *this;
  }
  ParamReader& opt_num(std::string_view name, int& out) {
    if (!missing_) params_.get_int_param(name, out);
    return *this;
  }
  // 0, or -1102 when a required parameter was missing.
  int result() const;

 private:
  RequestParams params_;
  bool missing_ = false;
};

class PlatformHandler : public Handler {
 public:
  using Handler::Handler;
  int make_reply(PlatformRequest& request, int& reply_kind, std::string& body) override;

 protected:
  // Priority and EPID of the caller's session for a ComReq: 0, or -1101 without a session.
  int session_origin(RequestOrigin& out) const;
  // Queues the request with kind 0; its answer will be read with `reader` and go out with
  // `reply_kind`. 0 when the handler now waits, otherwise the error result of start.
  int send(RequestPtr request, AnswerReader reader, int reply_kind = 1);

 private:
  // Written on the HTTP thread before the request is queued, read on the session thread
  // after the session has taken it under its own locks: no lock of ours is needed.
  AnswerReader reader_ = nullptr;
  int reply_kind_ = 1;
};

}  // namespace gw
