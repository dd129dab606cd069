#include "utilities/Conversions.h"

// ITU-T G.711 A-law expansion; a code with its top bit set is a positive sample.
extern "C" int16_t ALaw_Decode(unsigned char code) {
  int x = code ^ 0x55;
  int t = (x & 0x0F) << 4;
  int segment = (x >> 4) & 7;
  if (segment == 0)
    t += 8;
  else if (segment == 1)
    t += 264;
  else
    t = (t + 264) << (segment - 1);
  return static_cast<int16_t>((x & 0x80) ? t : -t);
}
