// The token request that opens a TCP channel: the Root document with the token, the
// channel id and the caller's ChData element, behind the "POST /VTDU" head.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "mymxml/mymxml.h"
#include "wbtchannel/tcp_channel.h"
#include "yst/ystlog.h"

namespace wbt {
namespace {

struct DocDeleter {
  void operator()(mymxmlDoc* d) const { mymxmlDelete(d); }
};
using Doc = std::unique_ptr<mymxmlDoc, DocDeleter>;

// KeepAlive in seconds; only 1 to 3599 replaces the default.
int keepalive_from(const char* text) {
  if (!text || !*text) return kDefaultKeepaliveMs;
  char* end = nullptr;
  errno = 0;
  const long s = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || s < 1 || s > 3599) return kDefaultKeepaliveMs;
  return static_cast<int>(s) * 1000;
}

}  // namespace

int build_open_request(const char* token, const char* chid, const char* chdata, const char* host,
                       std::string& out, int& keepalive_ms) {
  keepalive_ms = kDefaultKeepaliveMs;
  Doc doc(mymxmlNew(nullptr));  // no declaration
  if (!doc) return kErrNoMemory;
  if (!mymxmlSetAttributeValue(doc.get(), "/Root", "Token", token)) return kErrNoMemory;
  if (chid && !mymxmlSetAttributeValue(doc.get(), "/Root", "ChID", chid)) return kErrNoMemory;
  if (chdata && *chdata) {
    // A caller text whose top element is not ChData is left out.
    Doc data(mymxmlLoadString(chdata));
    if (data && mymxmlGetNode(data.get(), "/ChData")) {
      keepalive_ms = keepalive_from(mymxmlGetAttributeValue(data.get(), "/ChData", "KeepAlive", "5"));
      mxml_node_t* node = mymxmlDetachNode(data.get(), "/ChData");
      if (!node) return kErrNoMemory;
      if (mymxmlAttachNode(doc.get(), "/Root", node) != 0) {
        mxmlDelete(node);
        return kErrNoMemory;
      }
    }
  }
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
