// Named parameters of one request, from the query string, a form-encoded body or a JSON
// object in the body. Lives on the HTTP thread for one route or one handler start.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "httpkit/httpkit.h"

namespace gw {

class RequestParams {
 public:
  // Values longer than this (decoded) count as absent from their source.
  static constexpr std::size_t kMaxValue = 1048576 - 1;

  explicit RequestParams(const httpkit::Request& request);
  // The views must outlive the object.
  RequestParams(std::string_view query, std::string_view body);
  // The document refers to the object's own allocator.
  RequestParams(const RequestParams&) = delete;
  RequestParams& operator=(const RequestParams&) = delete;

  // 0 with `out` set, or -1102 when no source holds the name (`out` unchanged).
  // Order: query, form body (only when the body is no JSON document), JSON member.
  int get_string(std::string_view name, std::string& out) const;
  // 0 when found (for a JSON member that is no 32-bit integer or numeric text: `out`
  // unchanged), -1102 when no source holds it. Order: form body, JSON member.
  int get_int(std::string_view name, int& out) const;
  // An integer parameter as the handlers read it: the query string first (text that is
  // no number gives 0 and counts as present), otherwise get_int.
  int get_int_param(std::string_view name, int& out) const;

  bool has_json() const { return json_ok_; }
  // Whether any value of the query string, the form body or the JSON object holds a NUL
  // byte. Such a value would be cut at the NUL wherever it is used as text (a user
  // "alice%00admin" would log in as alice), so the router refuses the request with -1102;
  // get_string and get_int refuse such a value as well.
  bool holds_nul() const;

 private:
  void parse_body();

  std::string_view query_;
  std::string_view body_;
  bool json_ok_ = false;  // the body parsed as a JSON document (of any kind)
  // The document's allocator, held here rather than made by the document on the heap: a
  // request without a body (most of them) allocates nothing for it.
  rapidjson::MemoryPoolAllocator<> pool_;
  rapidjson::Document doc_;
};

// URL-decodes the value of the first pair named `name` (letter case ignored) of a
// '&'-joined text into `out`. False when there is no such pair, its value holds a
// malformed escape, or the decoded value is longer than RequestParams::kMaxValue.
bool find_form_var(std::string_view text, std::string_view name, std::string& out);
// strtol in base 10, clamped to the int range; 0 for text that is no number.
int text_to_int(const std::string& text);

}  // namespace gw
