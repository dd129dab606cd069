// Reads a handler's parameters in order and remembers whether a required one was missing.
// After the first missing one nothing more is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/request_params.h"

namespace gw {

class ParamReader {
 public:
  // `params` must outlive the reader.
  explicit ParamReader(const RequestParams& params) : params_(params) {}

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
  const RequestParams& params_;
  bool missing_ = false;
};

}  // namespace gw
