// Access by node.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

using namespace mymxml_detail;

extern "C" {

// Skips text, comments and other non-element children and returns the first element child that has
// a name, or null when the node is null or has no such child.
mxml_node_t* mymxmlFirstSubNode(mxml_node_t* node) {
  for (mxml_node_t* c = node ? mxmlGetFirstChild(node) : nullptr; c; c = mxmlGetNextSibling(c))
    if (mxmlGetType(c) == MXML_ELEMENT && mxmlGetElement(c)) return c;
  return nullptr;
}

// Uses the same filter as mymxmlFirstSubNode but over the following siblings, so the two together
// walk only a node's named element children.
mxml_node_t* mymxmlNextNode(mxml_node_t* node) {
  for (mxml_node_t* c = node ? mxmlGetNextSibling(node) : nullptr; c; c = mxmlGetNextSibling(c))
    if (mxmlGetType(c) == MXML_ELEMENT && mxmlGetElement(c)) return c;
  return nullptr;
}

void mymxmlAddNode(mxml_node_t* parent, mxml_node_t* node) {
  // A null argument, or adding a node to itself, does nothing.
  if (parent == nullptr || node == nullptr || parent == node) return;
  // A node cannot go below itself.
  for (mxml_node_t* p = parent; p; p = mxmlGetParent(p))
    if (p == node) return;
  // MXML_ADD_AFTER with MXML_ADD_TO_PARENT puts the node after every existing child, so it becomes
  // the last child.
  mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, node);
}

const char* mymxmlGetNodeAttributeValue(mxml_node_t* node, const char* name, const char* def) {
  // Returns def for a null node or name, a non-element node, or an absent attribute.
  if (node == nullptr || name == nullptr || mxmlGetType(node) != MXML_ELEMENT) return def;
  const char* v = mxmlElementGetAttr(node, name);
  return v ? v : def;
}

void mymxmlSetNodeAttributeValue(mxml_node_t* node, const char* name, const char* value) {
  // is_safe_name rejects empty names, names over 255 bytes, and names holding a space, a control
  // byte, a quote or any of <>&=/!?, and the call then changes nothing.
  if (node == nullptr || name == nullptr || mxmlGetType(node) != MXML_ELEMENT || !is_safe_name(name)) return;
  // A null value would be written as a bare attribute name, which no parser reads back.
  mxmlElementSetAttr(node, name, value ? value : "");
}

void mymxmlSetNodeAttributeValuef(mxml_node_t* node, const char* name, const char* format, ...) {
  if (format == nullptr) return;
  // The first vsnprintf only measures and consumes its list, so it gets a copy; for "%d" with 42,
  // n is 2, the buffer holds 3 bytes for the terminator, and it is then cut back to 2.
  va_list ap, copy;
  va_start(ap, format);
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n >= 0) {
    std::string value(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(value.data(), value.size(), format, ap);
    value.resize(static_cast<size_t>(n));
    mymxmlSetNodeAttributeValue(node, name, value.c_str());
  }
  va_end(ap);
}

void mymxmlSetNodeValue(mxml_node_t* node, const char* value) {
  if (node == nullptr) return;
  delete_children(node);
  // A value starting with '<' is parsed as markup; when it fails to parse, the node is left with
  // no children because they were deleted first.
  if (value && value[0] == '<')
    add_fragment(node, value);
  else
    add_text(node, value);
}

// Unlike mymxmlSetNodeValue, a leading '<' is stored as text too.
void mymxmlSetNodeTextValue(mxml_node_t* node, const char* text) {
  if (node == nullptr) return;
  delete_children(node);
  add_text(node, text);
}

// Joins text and opaque children, skipping elements; returns null when there are none, otherwise a
// malloc'd copy the caller frees.
char* mymxmlGetNodeText(mxml_node_t* node) {
  if (node == nullptr) return nullptr;
  std::string out;
  bool any = false;
  for (mxml_node_t* c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
    if (mxmlGetType(c) == MXML_TEXT) {
      int ws = 0;
      const char* t = mxmlGetText(c, &ws);
      // Mini-XML splits words into separate text nodes and flags the leading whitespace, so nodes
      // "a" and "b" with the flag give "a b".
      if (ws && any) out += ' ';
      if (t) out += t;
      any = true;
    } else if (mxmlGetType(c) == MXML_OPAQUE) {
      const char* t = mxmlGetOpaque(c);
      if (t) out += t;
      any = true;
    }
  }
  if (!any) return nullptr;
  char* copy = static_cast<char*>(std::malloc(out.size() + 1));
  if (copy) std::memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

}  // extern "C"
