// Option reads and writes through the application's callbacks, and the two exports on them.
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "config_table.h"
#include "mymxml/mymxml.h"
#include "yst/ystlog.h"

namespace zrp::config {
namespace {

// Builds the store key as the index, an underscore and the option id, so index 2 with
// "F_IV_BitRate" gives "2_F_IV_BitRate"; readConfig and writeConfig both use it, so changing the
// format hides every stored value.
std::string option_key(int idx, const char* optId) { return std::to_string(idx) + "_" + optId; }

}  // namespace

// Returns "" for a null id; otherwise the callback's value, or the default when no read callback
// is set.
std::string readConfig(Instance* in, int idx, const char* optId) {
  if (!optId) return {};
  const char* def = builtInDefault(optId);
  if (std::strcmp(optId, "F_IV_TextAdd") == 0) {
    // "%s_%02d": the model and the camera number, whatever the model's length.
    char number[16];
    // Index 0 gives "01" and index 11 gives "12"; with model "X" the default becomes "X_01".
    std::snprintf(number, sizeof number, "%02d", idx + 1);
    // Kept in the instance rather than in a local of this block, so that def still points at live
    // text after the block ends.
    in->textAddDefault = in->model + "_" + number;
    def = in->textAddDefault.c_str();
  }
  if (!in->cb.readConfig) return def;
  const char* value = in->cb.readConfig(in->cb.configUser, option_key(idx, optId).c_str(), def);
  // A null answer from the callback becomes "".
  return value ? value : "";
}

// Without a write callback the write is silently dropped; a null value is stored as "".
void writeKey(Instance* in, const std::string& key, const char* value) {
  if (in->cb.writeConfig) in->cb.writeConfig(in->cb.configUser, key.c_str(), value ? value : "");
}

void writeConfig(Instance* in, int idx, const char* optId, const char* value) {
  writeKey(in, option_key(idx, optId), value);
}

}  // namespace zrp::config

using namespace zrp;

extern "C" {

// The returned pointer refers to h->readValue and holds only until the next read on this handle
// replaces it.
const char* ZRP_ReadConfigValue(hZRP h, int resIdx, const char* optId) {
  if (!h) {
    xprintf("ZRP_ReadConfigValue invalid handle.\r\n");
    return "";
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_ReadConfigValue: idx=%d, optid=%s.\r\n", resIdx, optId ? optId : "");
  h->readValue = config::readConfig(h, resIdx, optId);
  return h->readValue.c_str();
}

// Answers -2 for a null handle and kMissing for a missing type or id. The value is wrapped as the
// Value attribute of a one-element Param document, the node form onSetConfig reads. A null value
// leaves the attribute out, which onSetConfig answers with kMissing except for F_RES_Desc. The
// document is freed whatever the result.
int ZRP_SetConfigValue(hZRP h, const char* resType, int resIdx, const char* optId, const char* value) {
  if (!h) {
    xprintf("ZRP_SetConfigValue invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetConfigValue: type=%s, idx=%d, optid=%s.\r\n", resType ? resType : "", resIdx, optId ? optId : "");
  if (!resType || !optId) return config::kMissing;
  mymxmlDoc* doc = mymxmlLoadString("<Param />");
  if (!doc) {
    xprintf("ZRP_SetConfigValue mymxmlLoadString failed.\r\n");
    return config::kFailed;
  }
  mxml_node_t* param = mymxmlGetNode(doc, "/Param");
  if (value) mymxmlSetNodeAttributeValue(param, "Value", value);
  const int r = config::onSetConfig(h, resType, resIdx, optId, param);
  mymxmlDelete(doc);
  return r;
}

}  // extern "C"
