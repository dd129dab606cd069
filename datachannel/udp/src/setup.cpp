/*
 * Builds the XML set-up request a UDP channel sends, and reads the peer's XML set-up answer into a
 * SetupAnswer. The request carries Token, an optional ChID and the channel data on /UCReq, and is
 * returned with a NUL. The answer's /UCRsp attributes all go through one strict number reader: a
 * missing or unreadable attribute leaves its field at the default, or its has_ flag false. Both
 * functions hold the document in a Doc, whose deleter calls mymxmlDelete, so every early return
 * frees it.
 */
#include "wbtudp/setup.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "mymxml/mymxml.h"
#include "wbtchannel/chdata.h"
#include "wbtchannel/channel.h"

namespace wbtudp {
namespace {

struct DocDeleter {
  void operator()(mymxmlDoc* d) const { mymxmlDelete(d); }
};
using Doc = std::unique_ptr<mymxmlDoc, DocDeleter>;

// A whole decimal number within [lo, hi], or false.
template <class T>
bool decimal(const char* text, T lo, T hi, T& out) {
  // On any failure `out` is left untouched. Null and empty text are refused here, since from_chars
  // would report an error for them anyway.
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  T v{};
  const auto [p, ec] = std::from_chars(text, end, v);
  // `p != end` refuses trailing text, so "30s" fails. from_chars also refuses a leading '+' or
  // whitespace.
  if (ec != std::errc() || p != end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Seconds to ms; 0, a missing or an unreadable value keeps the default. The upper bound
// keeps the product within an int.
int interval_ms(const char* text, int default_ms) {
  int s = 0;
  // "30" gives 30000. "0", "-1" or "abc" keep the default. The largest value gives 2000000 * 1000
  // = 2e9, which is below 2147483647.
  if (!decimal(text, 1, 2000000, s)) return default_ms;
  return s * 1000;
}

}  // namespace

int build_setup_request(const char* token, const char* chid, const char* chdata, std::string& out) {
  Doc doc(mymxmlNew(nullptr));  // no declaration
  if (!doc) return wbt::kErrNoMemory;
  if (!mymxmlSetAttributeValue(doc.get(), "/UCReq", "Token", token)) return wbt::kErrNoMemory;
  if (chid && !mymxmlSetAttributeValue(doc.get(), "/UCReq", "ChID", chid)) return wbt::kErrNoMemory;
  if (const int r = wbt::attach_chdata(doc.get(), "/UCReq", chdata, nullptr); r != 0) return r;
  std::unique_ptr<char, decltype(&std::free)> xml(mymxmlSaveAllocString(doc.get()), &std::free);
  if (!xml) return wbt::kErrNoMemory;
  out.assign(xml.get());
  // The NUL goes into the string itself, so out.size() counts it and the datagram sent from it
  // carries it.
  out.push_back('\0');
  return 0;
}

bool parse_setup_answer(std::span<const std::uint8_t> datagram, SetupAnswer& out) {
  // Resetting first means a false return, or an absent attribute, leaves every field at its
  // default.
  out = SetupAnswer{};
  // The answer is NUL-terminated here whether or not the peer sent the NUL.
  const auto* chars = reinterpret_cast<const char*>(datagram.data());
  // strnlen stops at the first NUL or at the datagram's end, so any bytes after a NUL are ignored.
  const std::string text(chars, strnlen(chars, datagram.size()));
  Doc doc(mymxmlLoadString(text.c_str()));
  if (!doc || !mymxmlGetNode(doc.get(), "/UCRsp")) return false;
  auto attr = [&](const char* name) { return mymxmlGetAttributeValue(doc.get(), "/UCRsp", name, nullptr); };
  if (const char* t = attr("Token")) out.token = t;
  int code = -1;
  // A missing ErrorCode reads as -1, so an answer must state 0 to be taken as a success.
  out.error_code = decimal(attr("ErrorCode"), -2147483647 - 1, 2147483647, code) ? code : -1;
  std::uint32_t sid = 0;
  // A SessionID of 0 is accepted; only has_session tells whether one was given.
  if (decimal<std::uint32_t>(attr("SessionID"), 0u, 0xFFFFFFFFu, sid)) {
    out.has_session = true;
    out.session_id = sid;
  }
  out.alive_ms = interval_ms(attr("AliveInterval"), 5000);
  out.timeout_ms = interval_ms(attr("TimeOutInterval"), 30000);
  unsigned port = 0;
  // A DstPort of 0, or one above 65535, leaves has_dst_port false.
  if (decimal(attr("DstPort"), 1u, 65535u, port)) {
    out.has_dst_port = true;
    out.dst_port = static_cast<std::uint16_t>(port);
  }
  return true;
}

}  // namespace wbtudp
