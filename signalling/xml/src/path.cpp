// Paths: "/M/C/Res", "Res/Param", "/Root/Item<ID=3&Kind=\"a\">" and the walk over them.
#include <cstring>

#include "internal.h"

namespace mymxml_detail {

namespace {

constexpr size_t kMaxPath = 1023;
constexpr size_t kMaxItem = 255;  // names, predicate texts, predicate names and values

bool set_predicate(mxml_node_t* node, const Segment& seg) {
  for (const auto& [name, value] : seg.predicate) mxmlElementSetAttr(node, name.c_str(), value.c_str());
  return true;
}

bool matches(mxml_node_t* node, const Segment& seg) {
  if (mxmlGetType(node) != MXML_ELEMENT) return false;
  const char* name = mxmlGetElement(node);
  if (name == nullptr || seg.name != name) return false;
  for (const auto& [attr, value] : seg.predicate) {
    const char* have = mxmlElementGetAttr(node, attr.c_str());
    if (have == nullptr || value != have) return false;
  }
  return true;
}

// True when `node` lies in the subtree of `top` (or is it).
bool inside(mxml_node_t* node, mxml_node_t* top) {
  for (; node; node = mxmlGetParent(node))
    if (node == top) return true;
  return false;
}

// The predicate between '<' and '>': items name=value joined by '&'; a value may stand in
// double quotes, which are not part of it and may enclose '&', '>' and '/'.
bool parse_predicate(const char* p, size_t len, Segment* out) {
  if (len == 0 || len > kMaxItem) return false;
  size_t i = 0;
  while (i < len) {
    size_t eq = i;
    while (eq < len && p[eq] != '=' && p[eq] != '&') ++eq;
    if (eq >= len || p[eq] != '=' || eq == i || eq - i > kMaxItem) return false;
    std::string name(p + i, eq - i);
    if (!is_safe_name(name)) return false;
    size_t v = eq + 1;
    std::string value;
    if (v < len && p[v] == '"') {
      const void* close = std::memchr(p + v + 1, '"', len - v - 1);
      if (close == nullptr) return false;
      size_t end = static_cast<size_t>(static_cast<const char*>(close) - p);
      value.assign(p + v + 1, end - v - 1);
      i = end + 1;
    } else {
      size_t end = v;
      while (end < len && p[end] != '&') ++end;
      value.assign(p + v, end - v);
      i = end;
    }
    if (value.size() > kMaxItem) return false;
    out->predicate.emplace_back(std::move(name), std::move(value));
    if (i < len) {
      if (p[i] != '&' || i + 1 >= len) return false;
      ++i;
    }
  }
  return true;
}

// Index of the '>' that closes the predicate opened at p[start] == '<', or npos.
size_t predicate_end(const char* p, size_t start, size_t len) {
  bool quoted = false;
  for (size_t i = start + 1; i < len; ++i) {
    if (p[i] == '"')
      quoted = !quoted;
    else if (p[i] == '>' && !quoted)
      return i;
  }
  return std::string::npos;
}

}  // namespace

bool is_safe_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxItem) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || std::strchr("\"'<>&=/!?", c) != nullptr) return false;
  }
  return true;
}

bool parse_segment(const char* p, size_t len, Segment* out) {
  size_t lt = 0;
  while (lt < len && p[lt] != '<') ++lt;
  out->name.assign(p, lt);
  out->predicate.clear();
  if (!is_safe_name(out->name)) return false;
  if (lt == len) return true;
  if (p[len - 1] != '>' || predicate_end(p, lt, len) != len - 1) return false;
  return parse_predicate(p + lt + 1, len - lt - 2, out);
}

bool parse_path(const char* text, Path* out) {
  if (text == nullptr) return false;
  size_t len = std::strlen(text);
  if (len > kMaxPath) return false;
  out->segments.clear();
  out->absolute = len > 0 && text[0] == '/';
  size_t i = out->absolute ? 1 : 0;
  if (len > i && text[len - 1] == '/') --len;  // one trailing '/' is ignored
  while (i < len) {
    // A segment ends at the next '/' outside its predicate.
    size_t end = i;
    while (end < len && text[end] != '/') {
      if (text[end] == '<') {
        size_t close = predicate_end(text, end, len);
        if (close == std::string::npos) return false;
        end = close;
      }
      ++end;
    }
    Segment seg;
    if (!parse_segment(text + i, end - i, &seg)) return false;
    out->segments.push_back(std::move(seg));
    i = end + 1;
    if (end < len && i >= len) return false;  // "a//" after trimming one '/': an empty last segment
  }
  return true;
}

mxml_node_t* find_node(mymxmlDoc* doc, const Path& path, size_t count, bool create) {
  if (doc == nullptr) return nullptr;
  mxml_node_t* node;
  size_t first = 0;
  if (path.absolute) {
    mxml_node_t* top = top_element(doc);
    if (count == 0) return top;
    const Segment& seg = path.segments[0];
    const char* top_name = top ? mxmlGetElement(top) : nullptr;
    if (top_name && seg.name == top_name) {
      node = top;
    } else if (!create) {
      return nullptr;
    } else {
      if (top) {
        if (doc->current && inside(doc->current, top)) doc->current = nullptr;
        if (top == doc->root) doc->root = nullptr;
        mxmlDelete(top);
      }
      node = mxmlNewElement(doc->root ? doc->root : MXML_NO_PARENT, seg.name.c_str());
      if (node == nullptr) return nullptr;
      if (doc->root == nullptr) {
        doc->root = node;
        doc->declaration = 0;
      }
    }
    // On the top element a predicate is applied, not tested.
    set_predicate(node, seg);
    first = 1;
  } else {
    node = doc->current ? doc->current : doc->root;
    if (node == nullptr) return nullptr;
  }
  for (size_t s = first; s < count; ++s) {
    const Segment& seg = path.segments[s];
    mxml_node_t* found = nullptr;
    for (mxml_node_t* c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
      if (matches(c, seg)) {
        found = c;
        break;
      }
    }
    if (found == nullptr) {
      if (!create) return nullptr;
      // An element that gets children loses its text (Mini-XML keeps a text of several
      // words as several nodes, so all of the leading text goes).
      while (mxml_node_t* c = mxmlGetFirstChild(node)) {
        if (mxmlGetType(c) == MXML_ELEMENT) break;
        mxmlDelete(c);
      }
      found = mxmlNewElement(node, seg.name.c_str());
      if (found == nullptr) return nullptr;
      set_predicate(found, seg);
    }
    node = found;
  }
  return node;
}

}  // namespace mymxml_detail
