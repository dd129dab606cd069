/*
 * Reads one element tree recursively over a TextCursor: parse_element skips prologue items to the
 * first tag and reads its name, parse_attributes reads name="value" pairs up to '>' or '/>', and
 * parse_content collects text and recurses for each child until the matching end tag. Each failure
 * writes one diagnostic through fail and returns false up the whole chain.
 */
#include "xml_parser.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "gwxml/str_ptr_len.h"
#include "xml_entities.h"

namespace {

bool is_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool is_blank(const char* p, const char* end) {
  for (; p < end; ++p)
    if (!((*p >= 9 && *p <= 13) || *p == ' ')) return false;
  return true;
}

}  // namespace

void XmlParser::fail(const char* format, ...) {
  if (error_ == nullptr || error_size_ == 0) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(error_, error_size_, format, ap);
  va_end(ap);
}

bool XmlParser::read_name(TextCursor& cur, const char** name, uint32_t* len) {
  const char* start = cur.pos();
  while (!cur.at_end() && is_name_char(static_cast<unsigned char>(cur.peek()))) cur.step();
  *name = start;
  *len = static_cast<uint32_t>(cur.pos() - start);
  if (*len != 0) return true;
  if (cur.at_end())
    fail("Unexpected end of file on line %d", cur.line());
  else
    fail("Unexpected character (%c) on line %d", cur.peek(), cur.line());
  return false;
}

// At "!--": skips up to and over the next "-->"; without one, stops at the last two bytes.
void XmlParser::skip_comment(TextCursor& cur) {
  // Other '<!' or '<?' items, such as a declaration or doctype, are left for the caller's skip to
  // the next '<'.
  if (!cur.starts_with("!--", 3)) return;
  cur.step(3);
  if (cur.skip_to("-->", 3)) {
    cur.step(3);
  } else {
    while (cur.remaining() > 2) cur.step();
  }
}

bool XmlParser::parse_element(XmlElement* elem, TextCursor& cur, int depth) {
  // Prologue: declarations, processing instructions, doctype lines and comments before
  // the tag are skipped up to the next '<'.
  for (;;) {
    if (!cur.skip_to('<')) {
      fail("Couldn't find a valid tag");
      return false;
    }
    cur.step();
    char c = cur.peek();
    if (!cur.at_end() && c == '/') {
      fail("End tag with no begin tag on line %d", cur.line());
      return false;
    }
    if (!cur.at_end() && (c == '!' || c == '?')) {
      skip_comment(cur);
      continue;
    }
    break;
  }
  // The root is depth 1, so 64 nested levels parse and the 65th fails; checking after the prologue
  // puts the tag's own line in the message.
  if (depth > XmlElement::kMaxDepth) {
    fail("Tag nesting deeper than %d levels on line %d", XmlElement::kMaxDepth, cur.line());
    return false;
  }

  int start_line = cur.line();
  const char* name;
  uint32_t name_len;
  if (!read_name(cur, &name, &name_len)) return false;
  // The name must be owned now, because the end tag is compared against it later.
  elem->set_name_owned(StrPtrLen(name, name_len).copy_out());

  bool complete = false;
  if (!parse_attributes(elem, cur, &complete)) return false;
  if (complete) return true;
  return parse_content(elem, cur, start_line, depth);
}

bool XmlParser::parse_attributes(XmlElement* elem, TextCursor& cur, bool* complete) {
  for (;;) {
    cur.skip_whitespace();
    if (!cur.at_end() && cur.peek() == '>') {
      cur.step();
      return true;
    }
    if (!cur.at_end() && cur.peek() == '/') {
      cur.step();
      if (cur.at_end() || cur.peek() != '>') {
        fail("'>' must follow '/' on line %d", cur.line());
        return false;
      }
      cur.step();
      *complete = true;
      return true;
    }
    const char* name;
    uint32_t name_len;
    if (!read_name(cur, &name, &name_len)) return false;
    // Copied so the diagnostics can print a terminated name; the input view has no NUL.
    std::string attr_name(name, name_len);
    if (cur.at_end() || cur.peek() != '=') {
      fail("Missing '=' after attribute %s on line %d", attr_name.c_str(), cur.line());
      return false;
    }
    cur.step();
    if (cur.at_end() || cur.peek() != '"') {
      fail("Attribute %s value not in quotes on line %d", attr_name.c_str(), cur.line());
      return false;
    }
    cur.step();
    const char* value = cur.pos();
    // The value ends at the next quote with no escaping, so a quote inside a value must arrive as
    // &quot;.
    if (!cur.skip_to('"')) {
      fail("Attribute %s value not in quotes on line %d", attr_name.c_str(), cur.line());
      return false;
    }
    uint32_t value_len = static_cast<uint32_t>(cur.pos() - value);
    int value_line = cur.line();
    cur.step();
    char* decoded = gwxml_detail::decode_entities(value, value_len);
    if (decoded == nullptr) {
      fail("Attribute %s value holds a bad entity reference on line %d", attr_name.c_str(), value_line);
      return false;
    }
    elem->add_attribute(attr_name.c_str(), decoded);
    delete[] decoded;
  }
}

bool XmlParser::parse_content(XmlElement* elem, TextCursor& cur, int start_line, int depth) {
  const char* text = cur.pos();
  for (;;) {
    bool found = cur.skip_to('<');
    // Fewer than four bytes from a '<' cannot hold even "</A>", so the element cannot be closed.
    if (!found || cur.remaining() < 4) {
      fail("Reached end of file without end for tag <%s> declared on line %d", elem->name(), start_line);
      return false;
    }
    char next = cur.peek(1);
    if (next == '/') {
      // Only a childless element keeps text; for <A></A> the empty run decodes to "", unlike the
      // null left by <A/>.
      if (elem->child_count() == 0) {
        char* decoded = gwxml_detail::decode_entities(text, static_cast<uint32_t>(cur.pos() - text));
        if (decoded == nullptr) {
          fail("Text of tag <%s> declared on line %d holds a bad entity reference", elem->name(), start_line);
          return false;
        }
        elem->set_text_owned(decoded);
      } else if (!is_blank(text, cur.pos())) {
        // Stray text between children is reported but not fatal, so a successful parse may still
        // leave this diagnostic.
        fail("Unexpected text outside of tag on line %d", start_line);
      }
      cur.step(2);
      const char* name;
      uint32_t name_len;
      const char* name_start = cur.pos();
      while (!cur.at_end() && is_name_char(static_cast<unsigned char>(cur.peek()))) cur.step();
      name = name_start;
      name_len = static_cast<uint32_t>(cur.pos() - name_start);
      // The start name is never empty, so an end tag with no name always fails this match.
      if (!StrPtrLen(name, name_len).equal(elem->name())) {
        std::string end_name(name, name_len);
        fail("End tag </%s> on line %d doesn't match tag <%s> declared on line %d", end_name.c_str(), cur.line(),
             elem->name(), start_line);
        return false;
      }
      // Anything between the end name and '>', such as spaces in </A >, is passed over unchecked.
      if (!cur.skip_to('>')) {
        fail("Couldn't find end of tag <%s> declared on line %d", elem->name(), start_line);
        return false;
      }
      cur.step();
      return true;
    }
    if (next == '!' || next == '?') {
      cur.step();
      skip_comment(cur);
      // The run restarts after a comment or instruction, so a leaf keeps only the text after the
      // last one.
      text = cur.pos();
      continue;
    }
    XmlElement* child = new XmlElement("");
    // Attached before parsing, so a child that fails is freed with the tree the caller deletes.
    elem->add_child(child);
    if (!parse_element(child, cur, depth + 1)) return false;
    text = cur.pos();
  }
}
