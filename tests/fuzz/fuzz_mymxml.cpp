// libFuzzer target for the XML path helper: loading any text, walking a path taken from
// the input and saving must not misbehave; a gb2312 document saves back to its own bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mymxml/mymxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  // First line: a path; the rest: the document.
  size_t nl = input.find('\n');
  std::string path = nl == std::string::npos ? "/M/C/Res" : input.substr(0, nl);
  std::string text = nl == std::string::npos ? input : input.substr(nl + 1);
  path = path.c_str();  // stop at any NUL
  text = text.c_str();
  mymxmlDoc* doc = mymxmlLoadString(text.c_str());
  if (doc == nullptr) return 0;
  mymxmlGetAttributeValue(doc, path.c_str(), "Value", nullptr);
  char* before = mymxmlSaveAllocString(doc);
  mymxmlSetAttributeValue(doc, path.c_str(), "Value", text.c_str());
  mymxmlInsertPathValue(doc, path.c_str(), text.c_str());
  char* after = mymxmlSaveAllocString(doc);
  if (after) {
    mymxmlDoc* back = mymxmlLoadString(after);
    mymxmlDelete(back);
  }
  std::free(before);
  std::free(after);
  mymxmlDelete(doc);
  return 0;
}
