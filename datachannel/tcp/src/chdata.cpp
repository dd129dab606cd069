/*
 * Parses the caller's ChData text as its own document, reads its KeepAlive attribute, and moves
 * the ChData element into the target document. The keepalive is set to the default before anything
 * can fail, so every return leaves it defined.
 */
#include "wbtchannel/chdata.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "wbtchannel/tcp_channel.h"

namespace wbt {
namespace {

struct DocDeleter {
  void operator()(mymxmlDoc* d) const { mymxmlDelete(d); }
};
using Doc = std::unique_ptr<mymxmlDoc, DocDeleter>;

// KeepAlive in seconds; only 1 to 3599 replaces the default.
int keepalive_from(const char* text) {
  // Example: "30" gives 30000 ms, and so does "30s", because text after the digits is ignored.
  // "0", "3600" and "abc" all give 5000.
  if (!text || !*text) return kDefaultKeepaliveMs;
  char* end = nullptr;
  errno = 0;
  const long s = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || s < 1 || s > 3599) return kDefaultKeepaliveMs;
  return static_cast<int>(s) * 1000;
}

}  // namespace

int attach_chdata(mymxmlDoc* doc, const char* path, const char* chdata, int* keepalive_ms) {
  if (keepalive_ms) *keepalive_ms = kDefaultKeepaliveMs;
  if (!chdata || !*chdata) return 0;
  Doc data(mymxmlLoadString(chdata));
  if (!data || !mymxmlGetNode(data.get(), "/ChData")) return 0;
  // A ChData without KeepAlive reads the fallback "5", which gives 5000 ms, the same as the
  // default.
  if (keepalive_ms) *keepalive_ms = keepalive_from(mymxmlGetAttributeValue(data.get(), "/ChData", "KeepAlive", "5"));
  mxml_node_t* node = mymxmlDetachNode(data.get(), "/ChData");
  if (!node) return kErrNoMemory;
  // Once detached, the node belongs to neither document, so a failed attach must delete it here.
  if (mymxmlAttachNode(doc, path, node) != 0) {
    mxmlDelete(node);
    return kErrNoMemory;
  }
  return 0;
}

}  // namespace wbt
