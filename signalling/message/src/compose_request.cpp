#include <cstdlib>

#include "msg_log.h"
#include "mymxml/mymxml.h"
#include "nkmsg/platform_message.h"

using nkmsg_detail::log_line;

extern "C" char* ComposeRequest(const char* cmd_type, const char* epid, const char* lang, const char* res_type, int idx,
                                int stream, const char* opt_id, const char* content, const char* value) {
  mymxmlDoc* doc = mymxmlNew("1.0");
  if (doc == nullptr) {
    log_line("NKA ComposeRequest mymxmlNew failed.");
    return nullptr;
  }
  mymxmlSetAttributeValue(doc, "/M", "Type", "ComReq");
  mymxmlSetAttributeValue(doc, "/M/C", "Type", cmd_type);
  if (lang) mymxmlSetAttributeValue(doc, "/M/C", "Lang", lang);
  mymxmlSetAttributeValue(doc, "/M/C", "EPID", epid);
  mymxmlSetAttributeValue(doc, "/M/C/Res", "Type", res_type);
  mymxmlSetAttributeValuef(doc, "/M/C/Res", "Idx", "%d", idx);
  mymxmlSetAttributeValue(doc, "/M/C/Res", "OptID", opt_id);
  if (stream != -1) mymxmlSetAttributeValuef(doc, "/M/C/Res", "Stream", "%d", stream);
  if (content && content[0] == '<') {
    // Res is still empty, so adding the fragment is setting it. One that does not parse
    // would leave Res empty and send a request nobody asked for: there is no request.
    if (mymxmlInsertValue(doc, "/M/C/Res", content) == nullptr) {
      log_line("NKA ComposeRequest content is not an XML fragment.");
      mymxmlDelete(doc);
      return nullptr;
    }
  } else if (content) {
    mymxmlSetValue(doc, "/M/C/Res", content);
  }
  if (value) mymxmlSetAttributeValue(doc, "/M/C/Res/Param", "Value", value);
  char* text = mymxmlSaveAllocString(doc);
  mymxmlDelete(doc);
  if (text == nullptr) log_line("NKA ComposeRequest mymxmlSaveAllocString failed.");
  return text;
}
