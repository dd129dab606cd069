#include "gwxml/string_formatter.h"

void StringFormatter::put(const char* data, uint32_t len) {
  if (len == 1) {
    put(*data);
    return;
  }
  // A run keeps one byte spare; only single bytes (the closing NUL) may take the last one.
  while (len > 0 && len >= space_left()) {
    uint32_t space = space_left();
    uint32_t fit = space > 0 ? space - 1 : 0;
    if (fit) std::memcpy(pos_, data, fit);
    pos_ += fit;
    written_ += fit;
    data += fit;
    len -= fit;
    buffer_full();
    if (space_left() <= space - fit) return;  // nobody made room: the rest is dropped
  }
  if (len > 0) {
    std::memcpy(pos_, data, len);
    pos_ += len;
    written_ += len;
  }
}
