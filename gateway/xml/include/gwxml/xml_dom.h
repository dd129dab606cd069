#pragma once
// The gateway's XML document model: a tree of elements with attributes and text, a strict
// single-pass parser and a writer with one space of indent per level and CR LF line ends.
//
// Names, values and texts are byte strings. The writer escapes & < > " TAB LF CR in
// attribute values and & < > CR in text; the parser decodes the five predefined entities and numeric character
// references, so a value read from an answer and written into a command comes out the same.
// There is no DTD and no entity expansion.
//
// A document and its tree belong to one thread at a time; nothing in the tree is locked.
#include <cstdint>

#include "gwxml/elem_queue.h"
#include "gwxml/string_formatter.h"

class XmlAttribute {
 public:
  XmlAttribute(const char* name, const char* value);
  ~XmlAttribute();
  XmlAttribute(const XmlAttribute&) = delete;
  XmlAttribute& operator=(const XmlAttribute&) = delete;

  const char* name() const { return name_; }
  const char* value() const { return value_; }
  OSQueueElem* link() { return &link_; }

 private:
  char* name_;
  char* value_;
  OSQueueElem link_;
};

class XmlElement {
 public:
  // Nesting deeper than this fails the parse, so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 64;

  explicit XmlElement(const char* name);
  // Frees name and text, destroys every attribute and child, then leaves the parent's
  // child queue, so deleting a child that is still attached is safe.
  ~XmlElement();
  XmlElement(const XmlElement&) = delete;
  XmlElement& operator=(const XmlElement&) = delete;

  // Appends an attribute (copies of both; a null value becomes ""). Duplicates are kept;
  // lookup finds the first.
  void add_attribute(const char* name, const char* value);
  // Appends the child; the parent owns it from then on.
  void add_child(XmlElement* child);
  // Only while the element has no children: replaces the text with a copy (null clears).
  void set_text(const char* text);

  const char* get_attribute(const char* name) const;
  XmlElement* child_at(uint32_t index) const;
  XmlElement* get_child(const char* name, uint32_t index) const;

  const char* name() const { return name_; }
  // Null when the element has no text (e.g. parsed from <A/>), "" for <A></A>.
  const char* text() const { return text_; }
  uint32_t child_count() const { return children_.length(); }
  uint32_t attribute_count() const { return attributes_.length(); }
  QueueRange<XmlElement> children() const { return QueueRange<XmlElement>(children_); }
  QueueRange<XmlAttribute> attributes() const { return QueueRange<XmlAttribute>(attributes_); }

  // Writes the element and its subtree at the given indent (spaces).
  void format(StringFormatter& out, uint32_t indent) const;

 private:
  friend class XmlParser;
  void set_name_owned(char* name);
  void set_text_owned(char* text);

  char* name_;
  char* text_ = nullptr;
  ElemQueue attributes_;
  ElemQueue children_;
  OSQueueElem link_;
};

// A new element with a copy of the name and nothing else.
XmlElement* xml_new_element(const char* name);

// True when the text is a non-empty run of name characters (A-Z a-z 0-9 - . : _), the only
// names this parser reads back. Names are never escaped, so anything built from outside text
// must pass this before it becomes an element or attribute name.
bool xml_is_name(const char* text);

class XmlDocument {
 public:
  XmlDocument() = default;
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Replaces the tree with the one parsed from [text, text + length). On failure no root
  // is left and, when `error` is not null, a one-line diagnostic (bounded by error_size)
  // says why. A non-fatal diagnostic (text outside of a tag) may be left on success.
  bool parse(char* error, uint32_t error_size, const char* text, uint32_t length);

  // Deletes the previous root and takes ownership of the new one.
  void set_root(XmlElement* root);
  XmlElement* root() const { return root_; }

  // Writes each header line followed by CR LF, the root at indent 0, then a NUL byte.
  // Returns the bytes written, the NUL included when it fitted; a result equal to `size`
  // means the buffer was too small.
  uint32_t write(const char* const* header_lines, char* buffer, uint32_t size) const;

 private:
  XmlElement* root_ = nullptr;
};
