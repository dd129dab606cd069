/*
 * Test helpers that copy a string the library allocated into a std::string, free the buffer and
 * give "<null>" for a null result, and a non-copyable holder that calls mymxmlDelete on its
 * document when it goes out of scope.
 */
#pragma once
#include <cstdlib>
#include <string>

#include "mymxml/mymxml.h"

// Saves the document and frees Mini-XML's buffer.
inline std::string save(mymxmlDoc* doc) {
  char* text = mymxmlSaveAllocString(doc);
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

inline std::string take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

struct DocPtr {
  mymxmlDoc* doc;
  explicit DocPtr(mymxmlDoc* d) : doc(d) {}
  ~DocPtr() { mymxmlDelete(doc); }
  DocPtr(const DocPtr&) = delete;
  DocPtr& operator=(const DocPtr&) = delete;
  mymxmlDoc* get() const { return doc; }
};
