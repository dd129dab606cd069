// Access by path.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

using namespace mymxml_detail;

namespace {

// A path that fails to parse, for example one too long or with a bad name, gives null and creates
// nothing.
mxml_node_t* find(mymxmlDoc* doc, const char* path, bool create) {
  Path p;
  if (!parse_path(path, &p)) return nullptr;
  // Uses all segments; mymxmlAddNodeWithAttr passes one fewer to reach only the parent.
  return find_node(doc, p, p.segments.size(), create);
}

// True when node is top or lies below it, found by walking parents upward.
bool inside(mxml_node_t* node, mxml_node_t* top) {
  for (; node; node = mxmlGetParent(node))
    if (node == top) return true;
  return false;
}

// The measuring call uses a copy, because vsnprintf consumes a va_list. For "%d" with 42: n = 2,
// the buffer is 3 for the NUL, and it is then resized to 2.
std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error yields an empty string, which is still set as the attribute value.
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" {

mxml_node_t* mymxmlFindNode(mymxmlDoc* doc, const char* path, int create) { return find(doc, path, create != 0); }

mxml_node_t* mymxmlGetNode(mymxmlDoc* doc, const char* path) { return find(doc, path, false); }

// A path that finds nothing hands a null node, with def, to mymxmlGetNodeAttributeValue.
const char* mymxmlGetAttributeValue(mymxmlDoc* doc, const char* path, const char* name, const char* def) {
  mxml_node_t* node = find(doc, path, false);
  return mymxmlGetNodeAttributeValue(node, name, def);
}

mxml_node_t* mymxmlSetAttributeValue(mymxmlDoc* doc, const char* path, const char* name, const char* value) {
  // The name is checked before find, so a bad name creates no elements.
  if (name == nullptr || !is_safe_name(name)) return nullptr;
  mxml_node_t* node = find(doc, path, true);
  if (node) mymxmlSetNodeAttributeValue(node, name, value);
  return node;
}

mxml_node_t* mymxmlSetAttributeValuef(mymxmlDoc* doc, const char* path, const char* name, const char* format, ...) {
  if (format == nullptr) return nullptr;
  va_list ap;
  va_start(ap, format);
  std::string value = vformat(format, ap);
  va_end(ap);
  return mymxmlSetAttributeValue(doc, path, name, value.c_str());
}

mxml_node_t* mymxmlSetValue(mymxmlDoc* doc, const char* path, const char* value) {
  mxml_node_t* node = find(doc, path, true);
  if (node) mymxmlSetNodeValue(node, value);
  return node;
}

mxml_node_t* mymxmlSetTextValue(mymxmlDoc* doc, const char* path, const char* text) {
  mxml_node_t* node = find(doc, path, true);
  if (node) mymxmlSetNodeTextValue(node, text);
  return node;
}

mxml_node_t* mymxmlInsertValue(mymxmlDoc* doc, const char* path, const char* value) {
  mxml_node_t* node = find(doc, path, true);
  if (node == nullptr) return nullptr;
  // Markup returns the first node of the inserted fragment. Plain text is appended and the element
  // itself is returned, and a null value adds nothing.
  if (value && value[0] == '<') return add_fragment(node, value);
  add_text(node, value);
  return node;
}

// For plain values, the last segment is built as a standalone element carrying its predicate
// attributes and given the value. It is saved to text, and that text is inserted under the parent
// path. Each call therefore adds a new element rather than reusing a matching one.
mxml_node_t* mymxmlInsertPathValue(mymxmlDoc* doc, const char* path, const char* value) {
  if (value && value[0] == '<') return mymxmlInsertValue(doc, path, value);
  if (path == nullptr) return nullptr;
  std::string p(path);
  // Drops one trailing slash, so "/M/C/" names C.
  if (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return nullptr;
  Segment seg;
  const std::string last = p.substr(slash + 1);
  if (!parse_segment(last.data(), last.size(), &seg)) return nullptr;
  mxml_node_t* elem = mxmlNewElement(MXML_NO_PARENT, seg.name.c_str());
  if (elem == nullptr) return nullptr;
  for (const auto& [name, v] : seg.predicate) mxmlElementSetAttr(elem, name.c_str(), v.c_str());
  mymxmlSetNodeValue(elem, value);
  // Sets wrap margin 0 and quiet errors before saving, so the saved element is not wrapped across
  // lines.
  prepare_thread();
  char* text = mxmlSaveAllocString(elem, MXML_NO_CALLBACK);
  mxmlDelete(elem);
  if (text == nullptr) return nullptr;
  // The parent path before the last slash may itself be created on the way.
  mxml_node_t* inserted = mymxmlInsertValue(doc, p.substr(0, slash).c_str(), text);
  std::free(text);
  return inserted;
}

mxml_node_t* mymxmlAddNodeWithAttr(mymxmlDoc* doc, const char* path, const char* name, const char* value) {
  Path p;
  if (!parse_path(path, &p) || p.segments.empty()) return nullptr;
  if (name == nullptr || !is_safe_name(name)) return nullptr;
  size_t n = p.segments.size();
  // An absolute path of one segment would make a second top element.
  if (p.absolute && n == 1) return nullptr;
  // Missing ancestors are created. The last segment is always a new element, so siblings with the
  // same name may pile up.
  mxml_node_t* parent = find_node(doc, p, n - 1, true);
  if (parent == nullptr) return nullptr;
  mxml_node_t* node = mxmlNewElement(parent, p.segments[n - 1].name.c_str());
  if (node) mymxmlSetNodeAttributeValue(node, name, value);
  return node;
}

mxml_node_t* mymxmlDetachNode(mymxmlDoc* doc, const char* path) {
  mxml_node_t* node = find(doc, path, false);
  if (node == nullptr) return nullptr;
  // If current lies in the detached subtree it is cleared, so relative paths fall back to root.
  if (doc->current && inside(doc->current, node)) doc->current = nullptr;
  // Detaching the root leaves an empty handle. The removed node then belongs to the caller.
  if (node == doc->root) {
    doc->root = nullptr;
    doc->declaration = 0;
  }
  mxmlRemove(node);
  return node;
}

int mymxmlAttachNode(mymxmlDoc* doc, const char* path, mxml_node_t* node) {
  if (doc == nullptr || node == nullptr) return -1;
  // In an empty handle, node becomes the root and path is ignored. declaration follows whether the
  // node's name starts with '?'.
  if (doc->root == nullptr) {
    if (mxmlGetParent(node)) mxmlRemove(node);
    doc->root = node;
    const char* name = mxmlGetElement(node);
    doc->declaration = name != nullptr && name[0] == '?';
    return 0;
  }
  mxml_node_t* parent = find(doc, path, true);
  // Refuses a parent inside node itself, which would make a cycle.
  if (parent == nullptr || inside(parent, node)) return -1;
  // The node is added as the parent's last child.
  mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, node);
  return 0;
}

}  // extern "C"
