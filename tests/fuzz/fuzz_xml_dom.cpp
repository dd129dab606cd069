// libFuzzer target for the gateway's XML DOM parser: any input either fails cleanly or
// gives a tree whose written form reads back to the same written form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gwxml/xml_dom.h"

namespace {

std::vector<char> write_all(const XmlDocument& doc) {
  std::vector<char> buf(4096);
  for (;;) {
    uint32_t n = doc.write(nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n < buf.size()) return std::vector<char>(buf.begin(), buf.begin() + n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy so that any read past the end is caught.
  std::vector<char> text(data, data + size);
  XmlDocument doc;
  char err[128];
  if (!doc.parse(err, sizeof err, text.data(), static_cast<uint32_t>(text.size()))) return 0;
  if (std::memchr(err, '\0', sizeof err) == nullptr)
    std::abort();  // the diagnostic must stay terminated within its buffer
  std::vector<char> first = write_all(doc);
  XmlDocument again;
  if (!again.parse(nullptr, 0, first.data(), static_cast<uint32_t>(first.size() - 1))) std::abort();
  std::vector<char> second = write_all(again);
  if (first != second) std::abort();
  return 0;
}
