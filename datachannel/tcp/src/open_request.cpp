// The token request that opens a TCP channel: the Root document with the token, the
// channel id and the caller's ChData element, behind the "POST /VTDU" head.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "mymxml/mymxml.h"
#include "wbtchannel/chdata.h"
#include "wbtchannel/tcp_channel.h"
#include "yst/ystlog.h"

namespace wbt {
namespace {

struct DocDeleter {
  void operator()(mymxmlDoc* d) const { mymxmlDelete(d); }
};
using Doc = std::unique_ptr<mymxmlDoc, DocDeleter>;

}  // namespace

int build_open_request(const char* token, const char* chid, const char* chdata, const char* host, std::string& out,
                       int& keepalive_ms) {
  keepalive_ms = kDefaultKeepaliveMs;
  Doc doc(mymxmlNew(nullptr));  // no declaration
  if (!doc) return kErrNoMemory;
  if (!mymxmlSetAttributeValue(doc.get(), "/Root", "Token", token)) return kErrNoMemory;
  if (chid && !mymxmlSetAttributeValue(doc.get(), "/Root", "ChID", chid)) return kErrNoMemory;
  if (const int r = attach_chdata(doc.get(), "/Root", chdata, &keepalive_ms); r != 0) return r;
  std::unique_ptr<char, decltype(&std::free)> xml(mymxmlSaveAllocString(doc.get()), &std::free);
  if (!xml) return kErrNoMemory;
  const std::string_view text(xml.get());
  const std::string head = wbtwire::open_request_head(text.size(), host ? host : "");
  if (!head.empty() && head.size() + text.size() >= wbtwire::kMaxOpenRequest)
    xprintf("doCreate failed, send packet over flow, %d + %d > %d\r\n", static_cast<int>(head.size()),
            static_cast<int>(text.size()), static_cast<int>(wbtwire::kMaxOpenRequest) - 1);
  return wbtwire::open_request(text, host ? host : "", out);
}

}  // namespace wbt
