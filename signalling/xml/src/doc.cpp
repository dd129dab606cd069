// Making, loading, saving and deleting documents.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"

namespace mymxml_detail {

namespace {

// Mini-XML's default prints parse errors, with pieces of the input, to stderr. Callers see
// failures through results; outside text has no business on the console.
void quiet_errors(const char*) {}

}  // namespace

void prepare_thread() {
  mxmlSetWrapMargin(0);
  mxmlSetErrorCallback(quiet_errors);
}

mxml_node_t* top_element(const mymxmlDoc* doc) {
  if (doc == nullptr || doc->root == nullptr) return nullptr;
  if (!doc->declaration) return doc->root;
  // Mini-XML keeps blank text between nodes; the top element is the last element.
  for (mxml_node_t* n = mxmlGetLastChild(doc->root); n; n = mxmlGetPrevSibling(n))
    if (mxmlGetType(n) == MXML_ELEMENT) return n;
  return nullptr;
}

mxml_node_t* add_fragment(mxml_node_t* parent, const char* text) {
  if (parent == nullptr || text == nullptr) return nullptr;
  prepare_thread();
  // Loading under a scratch parent keeps every top-level node of the fragment (a null
  // parent would keep only the first) and lets one delete drop a failed parse.
  mxml_node_t* scratch = mxmlNewElement(MXML_NO_PARENT, "scratch");
  if (scratch == nullptr) return nullptr;
  mxml_node_t* loaded;
  bool gb = in_gb2312_tree(parent);
  if (gb) {
    std::string mapped = gb_map(text, std::strlen(text));
    loaded = mxmlLoadString(scratch, mapped.c_str(), MXML_NO_CALLBACK);
  } else {
    loaded = mxmlLoadString(scratch, text, MXML_NO_CALLBACK);
  }
  mxml_node_t* first = mxmlGetFirstChild(scratch);
  if (loaded == nullptr || first == nullptr) {
    mxmlDelete(scratch);
    return nullptr;
  }
  if (gb) gb_unmap_tree(scratch);
  while (mxml_node_t* n = mxmlGetFirstChild(scratch)) mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, n);
  mxmlDelete(scratch);
  return first;
}

void add_text(mxml_node_t* parent, const char* text) {
  if (parent && text) mxmlNewText(parent, 0, text);
}

void delete_children(mxml_node_t* node) {
  while (mxml_node_t* c = mxmlGetFirstChild(node)) mxmlDelete(c);
}

}  // namespace mymxml_detail

using namespace mymxml_detail;

namespace {

// Mini-XML 3 loses nodes it makes while no parent is given (the top element when a text
// fails inside it, text after the root), so texts are always loaded under a scratch parent
// and the top level is then shaped as Mini-XML shapes a document: the text starts with '<';
// a leading declaration or processing instruction holds everything that follows it;
// otherwise the first element is the root, a second element fails and trailing text is
// dropped.
mxml_node_t* load_tree(const char* text) {
  const char* p = text;
  if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  if (*p != '<') return nullptr;
  mxml_node_t* scratch = mxmlNewElement(MXML_NO_PARENT, "scratch");
  if (scratch == nullptr) return nullptr;
  if (mxmlLoadString(scratch, text, MXML_NO_CALLBACK) == nullptr) {
    mxmlDelete(scratch);
    return nullptr;
  }
  mxml_node_t* top = mxmlGetFirstChild(scratch);
  while (top && mxmlGetType(top) != MXML_ELEMENT) {
    mxmlDelete(top);
    top = mxmlGetFirstChild(scratch);
  }
  if (top == nullptr) {
    mxmlDelete(scratch);
    return nullptr;
  }
  const char* name = mxmlGetElement(top);
  bool holder = name != nullptr && name[0] == '?';
  while (mxml_node_t* next = mxmlGetNextSibling(top)) {
    if (holder) {
      mxmlAdd(top, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, next);
    } else if (mxmlGetType(next) == MXML_ELEMENT) {
      mxmlDelete(scratch);
      return nullptr;
    } else {
      mxmlDelete(next);
    }
  }
  mxmlRemove(top);
  mxmlDelete(scratch);
  return top;
}

mymxmlDoc* new_handle() {
  mymxmlDoc* doc = new (std::nothrow) mymxmlDoc;
  if (doc) {
    doc->root = nullptr;
    doc->current = nullptr;
    doc->declaration = 0;
  }
  return doc;
}

mymxmlDoc* new_with_declaration(const char* version, const char* encoding) {
  prepare_thread();
  mymxmlDoc* doc = new_handle();
  if (doc == nullptr || version == nullptr) return doc;
  std::string decl = std::string("?xml version=\"") + version + "\" encoding=\"" + encoding + "\"?";
  doc->root = mxmlNewElement(MXML_NO_PARENT, decl.c_str());
  if (doc->root == nullptr) {
    delete doc;
    return nullptr;
  }
  doc->declaration = 1;
  return doc;
}

}  // namespace

extern "C" {

mymxmlDoc* mymxmlNew(const char* version) { return new_with_declaration(version, "utf-8"); }

mymxmlDoc* mymxmlNewWithEncoding(const char* version, const char* encoding) {
  bool gb = encoding != nullptr && std::strcmp(encoding, "gb2312") == 0;
  return new_with_declaration(version, gb ? "gb2312" : "utf-8");
}

mymxmlDoc* mymxmlLoadString(const char* text) {
  if (text == nullptr) return nullptr;
  prepare_thread();
  bool gb = false;
  size_t decl_end = 0;
  if (std::strncmp(text, "<?xml", 5) == 0) {
    const char* close = std::strstr(text, "?>");
    if (close) {
      decl_end = static_cast<size_t>(close - text) + 2;
      gb = declares_gb2312(text, decl_end);
    }
  }
  mxml_node_t* tree;
  if (gb) {
    std::string mapped(text, decl_end);
    mapped += gb_map(text + decl_end, std::strlen(text + decl_end));
    tree = load_tree(mapped.c_str());
    if (tree) gb_unmap_tree(tree);
  } else {
    tree = load_tree(text);
  }
  if (tree == nullptr) return nullptr;
  mymxmlDoc* doc = new_handle();
  if (doc == nullptr) {
    mxmlDelete(tree);
    return nullptr;
  }
  doc->root = tree;
  doc->declaration = text[0] != '\0' && text[1] == '?';
  return doc;
}

void mymxmlInitWithNode(mymxmlDoc* doc, mxml_node_t* node) {
  if (doc == nullptr) return;
  doc->root = node;
  doc->current = node;
  doc->declaration = 0;
}

char* mymxmlSaveAllocString(mymxmlDoc* doc) {
  if (doc == nullptr || doc->root == nullptr) return nullptr;
  prepare_thread();
  return mxmlSaveAllocString(doc->root, MXML_NO_CALLBACK);
}

void mymxmlDelete(mymxmlDoc* doc) {
  if (doc == nullptr) return;
  if (doc->root) mxmlDelete(doc->root);
  delete doc;
}

}  // extern "C"
