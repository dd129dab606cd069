/*
 * Reads a response envelope. SPError on C is checked before the first Res's Error, and only when
 * both are 0 is the wanted Value or Param extracted. The result is heap text the caller frees. The
 * status goes through *error, which starts at -1 so every early return reports failure.
 */
#include <cstdlib>
#include <cstring>

#include "msg_log.h"
#include "mymxml/mymxml.h"
#include "nkmsg/platform_message.h"

using nkmsg_detail::log_line;
using nkmsg_detail::parse_int;

namespace {

// A code attribute that is missing or not a number counts as 0.
int read_code(mymxmlDoc* doc, const char* path, const char* name) {
  int v = 0;
  // Any failure of parse_int, including a missing attribute, is reported as 0, so a response
  // without codes counts as success.
  if (!parse_int(mymxmlGetAttributeValue(doc, path, name, nullptr), &v)) return 0;
  return v;
}

char* copy_text(const char* s) {
  size_t n = std::strlen(s);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, s, n + 1);
  return out;
}

}  // namespace

extern "C" char* ParseResponse(const char* text, int want_value, int want_param, int* error) {
  int dummy;
  int* err = error ? error : &dummy;
  *err = -1;
  mymxmlDoc* doc = mymxmlLoadString(text);
  if (doc == nullptr) {
    log_line("ParseResponse mymxmlLoadString failed.");
    return nullptr;
  }
  char* result = nullptr;
  int code = read_code(doc, "/M/C", "SPError");
  if (code != 0) {
    log_line("ParseResponse SPError: %d.", code);
    *err = code;
  } else if ((code = read_code(doc, "/M/C/Res", "Error")) != 0) {
    log_line("ParseResponse Error: %d.", code);
    *err = code;
  } else if (want_value) {
    // If the Value copy cannot be allocated, *err stays -1 and null is returned.
    const char* v = mymxmlGetAttributeValue(doc, "/M/C/Res/Param", "Value", nullptr);
    if (v == nullptr) {
      log_line("ParseResponse mymxmlGetAttributeValue Value is null.");
    } else if ((result = copy_text(v)) != nullptr) {
      *err = 0;
    }
  } else if (want_param) {
    // Param is detached so it can be written out as a document of its own; it is then freed, since
    // the answer document no longer owns it.
    mxml_node_t* param = mymxmlDetachNode(doc, "/M/C/Res/Param");
    if (param == nullptr) {
      log_line("ParseResponse mymxmlGetAttributeValue no Praram tag.");
    } else {
      mymxmlDoc sub;
      mymxmlInitWithNode(&sub, param);
      result = mymxmlSaveAllocString(&sub);
      mxmlDelete(param);
      if (result) *err = 0;
    }
  } else {
    *err = 0;
  }
  mymxmlDelete(doc);
  return result;
}
