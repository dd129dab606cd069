/*
 * Reads a time as text first, else as an integer; result turns a missing required parameter into
 * kErrParam.
 */
#include "api/param_reader.h"

#include <cstdlib>

#include "api/codes.h"

namespace gw {

ParamReader& ParamReader::time(std::string_view name, std::uint32_t& out) {
  if (missing_) return *this;
  std::string text;
  if (params_.get_string(name, text) == 0) {
    // The unsigned cast wraps modulo 2^32: "4294967297" gives 1, "-1" gives 4294967295.
    out = static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
    return *this;
  }
  int value = 0;  // a JSON number member
  if (params_.get_int_param(name, value) != 0) {
    missing_ = true;
    return *this;
  }
  out = static_cast<std::uint32_t>(value);
  return *this;
}

int ParamReader::result() const { return missing_ ? kErrParam : 0; }

}  // namespace gw
