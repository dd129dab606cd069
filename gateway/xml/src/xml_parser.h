#pragma once
#include <cstdint>

#include "gwxml/xml_dom.h"
#include "text_cursor.h"

// Strict single-pass parser; XmlDocument::parse runs it once on an empty root.
class XmlParser {
 public:
  XmlParser(char* error, uint32_t error_size) : error_(error), error_size_(error_size) {}

  // Parses one element starting at the next '<'; false on failure (diagnostic written).
  bool parse_element(XmlElement* elem, TextCursor& cur, int depth);

 private:
  bool parse_attributes(XmlElement* elem, TextCursor& cur, bool* complete);
  bool parse_content(XmlElement* elem, TextCursor& cur, int start_line, int depth);
  bool read_name(TextCursor& cur, const char** name, uint32_t* len);
  void skip_comment(TextCursor& cur);
  void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  char* error_;
  uint32_t error_size_;
};
