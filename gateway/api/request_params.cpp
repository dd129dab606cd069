/*
 * Looks up named request parameters across the query string, a form-encoded body and a JSON body.
 * The constructor parses the body once; when it is not JSON, doc_ is set to null and the body is
 * searched as '&'-joined pairs instead. Form lookups go through find_form_var, which walks the
 * pairs with any_pair and URL-decodes only the first matching name. get_int_param reads the query
 * before calling get_int, and get_string does the same within itself.
 */
#include "api/request_params.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api/codes.h"
#include "text/compare.h"
#include "text/percent.h"

namespace gw {

namespace {

bool url_decode(std::string_view in, std::string& out) {
  std::optional<std::string> decoded = text::percent_decode(in, text::Plus::Space);
  // A malformed escape or an over-long value fails here and leaves out untouched.
  if (!decoded || decoded->size() > RequestParams::kMaxValue) return false;
  out = std::move(*decoded);
  return true;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Calls f(name, raw value) for each name=value pair of a '&'-joined text until f is true.
template <class F>
bool any_pair(std::string_view text, F f) {
  std::size_t pos = 0;
  // Using <= lets an empty text or a trailing '&' yield a final empty pair; pairs without '=' are
  // skipped, so "a=1&b" calls f once.
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    std::size_t end = amp == std::string_view::npos ? text.size() : amp;
    std::string_view pair = text.substr(pos, end - pos);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && f(pair.substr(0, eq), pair.substr(eq + 1))) return true;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return false;
}

bool pairs_hold_nul(std::string_view text) {
  return any_pair(text, [](std::string_view, std::string_view raw) {
    std::optional<std::string> decoded = text::percent_decode(raw, text::Plus::Space);
    return decoded && has_nul(*decoded);
  });
}

}  // namespace

bool find_form_var(std::string_view text, std::string_view name, std::string& out) {
  bool found = false;
  any_pair(text, [&](std::string_view n, std::string_view raw) {
    if (!text::iequals(n, name)) return false;
    // The first match decides, even when its value turns out unusable.
    found = url_decode(raw, out);
    return true;
  });
  return found;
}

int text_to_int(const std::string& text) {
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  // Clamped so that "3000000000" gives INT_MAX instead of a wrapped value.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

RequestParams::RequestParams(const httpkit::Request& request) : RequestParams(request.query(), request.body()) {}

RequestParams::RequestParams(std::string_view query, std::string_view body)
    : query_(query), body_(body), doc_(&pool_, 1024) {
  parse_body();
}

void RequestParams::parse_body() {
  if (body_.empty()) return;
  // Iterative parsing accepts exactly the same documents as the default recursive parse,
  // but a deeply nested body cannot exhaust the thread's stack.
  doc_.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(body_.data(), body_.size());
  json_ok_ = !doc_.HasParseError();
  // After a failed parse the body counts as form text, such as "user=a&pw=b".
  if (!json_ok_) doc_.SetNull();
}

bool RequestParams::holds_nul() const {
  if (pairs_hold_nul(query_)) return true;
  if (!json_ok_) return pairs_hold_nul(body_);
  // A JSON array or scalar has no named members to check.
  if (!doc_.IsObject()) return false;
  for (auto it = doc_.MemberBegin(); it != doc_.MemberEnd(); ++it) {
    const rapidjson::Value& v = it->value;
    if (v.IsString() && has_nul({v.GetString(), v.GetStringLength()})) return true;
  }
  return false;
}

int RequestParams::get_string(std::string_view name, std::string& out) const {
  std::string value;
  if (find_form_var(query_, name, value) || (!json_ok_ && find_form_var(body_, name, value))) {
    // A NUL in the first source found fails the lookup; later sources are not tried.
    if (has_nul(value)) return kErrParam;
    out = std::move(value);
    return 0;
  }
  if (!json_ok_ || !doc_.IsObject()) return kErrParam;
  auto it = doc_.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
  if (it == doc_.MemberEnd()) return kErrParam;
  const rapidjson::Value& v = it->value;
  if (v.IsString()) {
    if (has_nul({v.GetString(), v.GetStringLength()})) return kErrParam;
    out.assign(v.GetString(), v.GetStringLength());
    return 0;
  }
  // Integer members turn into decimal text, 42 giving "42"; fractions, booleans, null, arrays and
  // objects fall through to kErrParam.
  if (v.IsInt64()) {
    out = std::to_string(v.GetInt64());
    return 0;
  }
  if (v.IsUint64()) {
    out = std::to_string(v.GetUint64());
    return 0;
  }
  return kErrParam;
}

int RequestParams::get_int(std::string_view name, int& out) const {
  std::string text;
  // Only the body is searched here; reading the query is left to get_int_param.
  if (!json_ok_) {
    if (find_form_var(body_, name, text) && !has_nul(text)) {
      out = text_to_int(text);
      return 0;
    }
    return kErrParam;
  }
  if (!doc_.IsObject()) return kErrParam;
  auto it = doc_.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
  if (it == doc_.MemberEnd()) return kErrParam;
  const rapidjson::Value& v = it->value;
  if (v.IsString()) {
    if (has_nul({v.GetString(), v.GetStringLength()})) return kErrParam;
    // strtol stops at the first non-digit, so "12abc" gives 12.
    out = text_to_int(v.GetString());
  } else if (v.IsInt()) {
    out = v.GetInt();
  }
  // Fractions, larger numbers, booleans, null, objects and arrays leave the default.
  return 0;
}

int RequestParams::get_int_param(std::string_view name, int& out) const {
  std::string text;
  if (find_form_var(query_, name, text)) {
    if (has_nul(text)) return kErrParam;
    out = text_to_int(text);
    return 0;
  }
  return get_int(name, out);
}

}  // namespace gw
