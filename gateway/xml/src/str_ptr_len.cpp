/*
 * Compares a borrowed byte view with C strings by length then bytes, and copies it out as an owned
 * NUL-terminated string.
 */
#include "gwxml/str_ptr_len.h"

#include <cstring>

bool StrPtrLen::equal(const char* s) const {
  if (s == nullptr || ptr_ == nullptr) return s == nullptr && ptr_ == nullptr;
  size_t n = std::strlen(s);
  return n == len_ && std::memcmp(ptr_, s, n) == 0;
}

char* StrPtrLen::copy_out() const {
  char* out = new char[static_cast<size_t>(len_) + 1];
  if (len_) std::memcpy(out, ptr_, len_);
  out[len_] = '\0';
  return out;
}
