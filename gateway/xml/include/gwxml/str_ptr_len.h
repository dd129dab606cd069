#pragma once
#include <cstdint>

// A view of bytes owned by someone else (the input text while parsing).
class StrPtrLen {
 public:
  StrPtrLen() = default;
  StrPtrLen(const char* ptr, uint32_t len) : ptr_(ptr), len_(len) {}
  virtual ~StrPtrLen() = default;
  StrPtrLen(const StrPtrLen&) = default;
  StrPtrLen& operator=(const StrPtrLen&) = default;

  const char* ptr() const { return ptr_; }
  uint32_t len() const { return len_; }
  void set(const char* ptr, uint32_t len) {
    ptr_ = ptr;
    len_ = len;
  }

  // Equal only when the lengths match and every byte matches; a null string equals only
  // a null view.
  bool equal(const char* s) const;

  // A new NUL-terminated copy (len + 1 bytes), released with delete[].
  char* copy_out() const;

 private:
  const char* ptr_ = nullptr;
  uint32_t len_ = 0;
};
