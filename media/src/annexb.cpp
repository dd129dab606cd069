#include "media/annexb.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media {

std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t n = data.size();
  const std::uint8_t* d = data.data();
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen candidate positions per step, with no branch per byte: a position starts a
  // start code when it holds 00, the next 00 and the one after 01. Stopping at every 01
  // (as a memchr for it would) costs a call per 256 bytes of coded data, since 01 is as
  // common there as any other byte; this pattern hardly ever appears by chance.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  while (i + 18 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 2));
    const __m128i hit =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i + 3 <= n; ++i) {
    if (d[i + 2] == 1 && d[i + 1] == 0 && d[i] == 0) return i;
  }
  return n;
}

}  // namespace media
