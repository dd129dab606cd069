#ifndef UTILITIES_GBK_TABLE_H
#define UTILITIES_GBK_TABLE_H

#include <cstdint>

// The GBK double-byte codes, ascending, and beside them the Unicode value of each.
constexpr int kGbkCount = 21791;
extern const uint16_t kGbkCodes[kGbkCount];
extern const uint16_t kGbkUnicode[kGbkCount];

#endif
