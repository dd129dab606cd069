/*
 * Each element owns copies of its name and text and owns its attributes and children through
 * intrusive queues whose links point back at their holder; lookups walk those queues oldest first,
 * and format writes the subtree recursively with values and text escaped by put_escaped.
 */
#include <cstring>

#include "gwxml/xml_dom.h"
#include "xml_entities.h"

namespace {

// Callers turn null into "" first, since strlen needs a real string.
char* copy_string(const char* s) {
  size_t n = std::strlen(s);
  char* out = new char[n + 1];
  std::memcpy(out, s, n + 1);
  return out;
}

bool is_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

}  // namespace

bool xml_is_name(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* c = text; *c; ++c)
    if (!is_name_char(static_cast<unsigned char>(*c))) return false;
  return true;
}

XmlAttribute::XmlAttribute(const char* name, const char* value)
    : name_(copy_string(name ? name : "")), value_(copy_string(value ? value : "")), link_(this) {}

XmlAttribute::~XmlAttribute() {
  if (link_.queue()) link_.queue()->remove(&link_);
  delete[] name_;
  delete[] value_;
}

XmlElement::XmlElement(const char* name) : name_(copy_string(name ? name : "")), link_(this) {}

XmlElement::~XmlElement() {
  delete[] name_;
  delete[] text_;
  while (OSQueueElem* a = attributes_.dequeue()) delete static_cast<XmlAttribute*>(a->object());
  while (OSQueueElem* c = children_.dequeue()) delete static_cast<XmlElement*>(c->object());
  // Children were dequeued above, so their destructors find no queue; this element then leaves its
  // own parent's queue, keeping that count right.
  if (link_.queue()) link_.queue()->remove(&link_);
}

void XmlElement::set_name_owned(char* name) {
  delete[] name_;
  name_ = name;
}

void XmlElement::set_text_owned(char* text) {
  delete[] text_;
  text_ = text;
}

void XmlElement::add_attribute(const char* name, const char* value) {
  XmlAttribute* a = new XmlAttribute(name, value);
  attributes_.enqueue(a->link());
}

void XmlElement::add_child(XmlElement* child) {
  // A child already under another parent is moved, because enqueue unlinks it from its old queue
  // first.
  if (child == nullptr || child == this) return;
  children_.enqueue(&child->link_);
}

void XmlElement::set_text(const char* text) {
  if (children_.length() != 0) return;
  set_text_owned(text ? copy_string(text) : nullptr);
}

const char* XmlElement::get_attribute(const char* name) const {
  if (name == nullptr) return nullptr;
  for (XmlAttribute* a : attributes())
    if (std::strcmp(a->name(), name) == 0) return a->value();
  return nullptr;
}

XmlElement* XmlElement::child_at(uint32_t index) const {
  // The bounds check guarantees the walk reaches the index: index 2 counts down 2, 1, 0 and
  // returns the third child.
  if (index >= children_.length()) return nullptr;
  for (XmlElement* c : children())
    if (index-- == 0) return c;
  return nullptr;
}

XmlElement* XmlElement::get_child(const char* name, uint32_t index) const {
  if (name == nullptr) return nullptr;
  for (XmlElement* c : children())
    if (std::strcmp(c->name(), name) == 0 && index-- == 0) return c;
  return nullptr;
}

void XmlElement::format(StringFormatter& out, uint32_t indent) const {
  for (uint32_t i = 0; i < indent; ++i) out.put(' ');
  out.put('<');
  out.put(name_);
  for (XmlAttribute* a : attributes()) {
    out.put(' ');
    out.put(a->name());
    out.put("=\"", 2);
    gwxml_detail::put_escaped(out, a->value(), true);
    out.put('"');
  }
  out.put('>');
  // A parent gets its own lines and an indented closing tag; a leaf writes its text inline, and
  // null text writes nothing, so <A/> comes back as <A></A>.
  if (children_.length() != 0) {
    out.put("\r\n", 2);
    for (XmlElement* c : children()) c->format(out, indent + 1);
    for (uint32_t i = 0; i < indent; ++i) out.put(' ');
  } else {
    gwxml_detail::put_escaped(out, text_, false);
  }
  out.put("</", 2);
  out.put(name_);
  out.put(">\r\n", 3);
}

XmlElement* xml_new_element(const char* name) { return new XmlElement(name); }
