/*
 * Shortens tokens for logs. redact_token masks short texts completely and cuts longer ones to 8
 * characters. redact_tokens scans text for maximal runs of hex digits and cuts only runs of 32 or
 * more.
 */
#include "core/redact.h"

#include <cctype>

namespace gw {

namespace {
constexpr std::size_t kKeep = 8;
constexpr std::size_t kTokenDigits = 32;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string redact_token(std::string_view token) {
  // Eight or fewer characters become that many asterisks.
  if (token.size() <= kKeep) return std::string(token.size(), '*');
  return std::string(token.substr(0, kKeep)) + "...";
}

std::string redact_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_hex(text[end])) ++end;
    std::string_view run = text.substr(i, end - i);
    if (run.size() >= kTokenDigits) {
      out.append(run.substr(0, kKeep));
      out.append("...");
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

}  // namespace gw
