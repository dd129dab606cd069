#include <cstring>

#include "gwcommands/builders.h"
#include "gwxml/xml_dom.h"

namespace gw {

void set_received_text(std::string& out, const char* data, std::size_t len) {
  if (!data) {
    out.clear();
    return;
  }
  const void* nul = std::memchr(data, '\0', len);
  out.assign(data, nul ? static_cast<const char*>(nul) - data : len);
}

std::string xml_to_string(const XmlElement* root) {
  static const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Every command the gateway builds fits the first buffer; a larger one doubles until
  // the count written stays below the size (equal means it was cut).
  std::string buffer(10240, '\0');
  for (;;) {
    const auto size = static_cast<uint32_t>(buffer.size());
    StringFormatter out(buffer.data(), size);
    out.put(kDeclaration);
    out.put("\r\n", 2);
    if (root) root->format(out, 0);
    out.put('\0');
    if (out.bytes_written() < size) {
      buffer.resize(out.bytes_written() - 1);
      return buffer;
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
}

}  // namespace gw
