/*
 * Gives the document sole ownership of its root: parse builds into a fresh element and keeps it
 * only on success, and write streams header lines and the tree into a caller's fixed buffer.
 */
#include <cstdio>

#include "gwxml/xml_dom.h"
#include "text_cursor.h"
#include "xml_parser.h"

XmlDocument::~XmlDocument() { delete root_; }

void XmlDocument::set_root(XmlElement* root) {
  if (root == root_) return;
  delete root_;
  root_ = root;
}

bool XmlDocument::parse(char* error, uint32_t error_size, const char* text, uint32_t length) {
  delete root_;
  root_ = nullptr;
  if (error && error_size) error[0] = '\0';
  if (text == nullptr) {
    if (error && error_size) std::snprintf(error, error_size, "Couldn't find a valid tag");
    return false;
  }
  // The empty name is replaced by parse_element once the first tag's name is read.
  XmlElement* root = new XmlElement("");
  TextCursor cur(text, text + length);
  XmlParser parser(error, error_size);
  if (!parser.parse_element(root, cur, 1)) {
    delete root;
    return false;
  }
  root_ = root;
  return true;
}

uint32_t XmlDocument::write(const char* const* header_lines, char* buffer, uint32_t size) const {
  StringFormatter out(buffer, size);
  if (header_lines) {
    for (const char* const* line = header_lines; *line; ++line) {
      out.put(*line);
      out.put("\r\n", 2);
    }
  }
  if (root_) root_->format(out, 0);
  // Runs never take the last byte and the output ends with a run, so when the text fitted the NUL
  // still has room.
  out.put('\0');
  return out.bytes_written();
}
