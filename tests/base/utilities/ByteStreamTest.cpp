/*
 * Tests the MiniBSC writer and MiniBSP reader, which both work over a buffer that the caller owns.
 * The writer is set up by MiniBSC_Init with a byte-order flag, a buffer and a size. Each Add or
 * Align4 call returns 1 when it fits and 0 when it is refused, and a refused call leaves the
 * length as it was. MiniBSC_GetLength tells how many bytes are valid. A simple reference writer,
 * ModelWriter, states the expected bytes and results, and random add sequences are checked against
 * it. The reader reads fields, skips and aligns inside a given length, and GetPos exposes its
 * cursor.
 */
#include "utilities/MiniBS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reference writer: appends to a vector and refuses what would pass the size.
struct ModelWriter {
  // When set, multi-byte fields are written most significant byte first.
  bool big;
  size_t size;
  Bytes out;
  // Writes the low n bytes of v. force_le keeps least-significant-first order even when big is
  // set, as MiniBSC_AddU32LE does. Example: big, n=2, v=0xABCD gives shifts 8 then 0, so the bytes
  // are AB then CD.
  int add(uint64_t v, int n, bool force_le = false) {
    // A field that would pass the size is refused whole, and no part of it is written.
    if (out.size() + n > size) return 0;
    for (int i = 0; i < n; ++i) {
      int shift = (big && !force_le) ? 8 * (n - 1 - i) : 8 * i;
      out.push_back(static_cast<unsigned char>(v >> shift));
    }
    return 1;
  }
  int align() {
    // Padding up to the next multiple of 4: length 5 gives (4-1)%4=3 zeros, and length 8 gives
    // (4-0)%4=0.
    size_t pad = (4 - out.size() % 4) % 4;
    if (out.size() + pad > size) return 0;
    out.insert(out.end(), pad, 0);
    return 1;
  }
};

// Only the bytes up to the writer's reported length count as written.
Bytes written(const Bytes &buf, MiniBSC &w) { return Bytes(buf.begin(), buf.begin() + MiniBSC_GetLength(&w)); }

TEST(MiniBSC, FieldOrderTable) {
  struct Case {
    int big;
    int kind;  // 0 U32, 1 U32LE, 2 I16, 3 U16, 4 I32
    uint32_t value;
    Bytes expect;
  };
  // kind 1 (U32LE) gives the same bytes whatever the big flag is. uint32_t(-2) narrowed to int16
  // is -2, which is written as 0xFFFE in the chosen order.
  const Case cases[] = {
      {0, 0, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {1, 0, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {0, 1, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {1, 1, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {0, 2, uint32_t(-2), {0xFE, 0xFF}},
      {1, 2, uint32_t(-2), {0xFF, 0xFE}},
      {0, 3, 0xABCD, {0xCD, 0xAB}},
      {1, 3, 0xABCD, {0xAB, 0xCD}},
      {1, 4, uint32_t(-2), {0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "big " << c.big << " kind " << c.kind);
    Bytes buf(8, 0xEE);
    MiniBSC w;
    MiniBSC_Init(&w, c.big, buf.data(), int(buf.size()));
    int ok = c.kind == 0   ? MiniBSC_AddU32(&w, c.value)
             : c.kind == 1 ? MiniBSC_AddU32LE(&w, c.value)
             : c.kind == 2 ? MiniBSC_AddI16(&w, int16_t(c.value))
             : c.kind == 3 ? MiniBSC_AddU16(&w, uint16_t(c.value))
                           : MiniBSC_AddI32(&w, int32_t(c.value));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(written(buf, w), c.expect);
  }
}

TEST(MiniBSC, AlignAndExactFit) {
  Bytes buf(8, 0xEE);
  MiniBSC w;
  MiniBSC_Init(&w, 0, buf.data(), 8);
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(MiniBSC_AddBuffer(&w, five, 5), 1);
  ASSERT_EQ(MiniBSC_Align4(&w), 1);
  EXPECT_EQ(written(buf, w), Bytes({1, 2, 3, 4, 5, 0, 0, 0}));
  ASSERT_EQ(MiniBSC_Align4(&w), 1);  // already aligned at 8: nothing added
  EXPECT_EQ(MiniBSC_GetLength(&w), 8);
  EXPECT_EQ(MiniBSC_AddU8(&w, 9), 0);  // one past the end
  EXPECT_EQ(MiniBSC_GetLength(&w), 8);

  MiniBSC_Init(&w, 1, buf.data(), 6);
  EXPECT_EQ(MiniBSC_AddU32(&w, 1), 1);
  EXPECT_EQ(MiniBSC_AddU32(&w, 2), 0);  // would end 2 bytes past
  EXPECT_EQ(MiniBSC_AddU16(&w, 3), 1);  // ends exactly at the size
  EXPECT_EQ(MiniBSC_GetLength(&w), 6);
}

TEST(MiniBSC, RefusesBadArguments) {
  unsigned char buf[4];
  MiniBSC w;
  MiniBSC_Init(&w, 0, buf, 4);
  EXPECT_EQ(MiniBSC_AddBuffer(&w, buf, -1), 0);
  EXPECT_EQ(MiniBSC_AddBuffer(&w, nullptr, 2), 0);
  EXPECT_EQ(MiniBSC_GetLength(&w), 0);
  EXPECT_EQ(MiniBSC_AddU8(nullptr, 1), 0);
  EXPECT_EQ(MiniBSC_Align4(nullptr), 0);
  EXPECT_EQ(MiniBSC_GetLength(nullptr), 0);
  MiniBSC_Init(nullptr, 0, buf, 4);  // ignored
  // A null buffer means no room at all. Adding zero bytes, or aligning at length 0, needs no room,
  // so both still succeed.
  MiniBSC_Init(&w, 0, nullptr, 16);  // no buffer: no room
  EXPECT_EQ(MiniBSC_AddU8(&w, 1), 0);
  EXPECT_EQ(MiniBSC_AddBuffer(&w, nullptr, 0), 1);
  EXPECT_EQ(MiniBSC_Align4(&w), 1);
  EXPECT_EQ(MiniBSC_GetLength(&w), 0);
  // A negative size also leaves no room for even one byte.
  MiniBSC_Init(&w, 0, buf, -5);
  EXPECT_EQ(MiniBSC_AddU8(&w, 1), 0);
}

// Random sequences of adds against the reference writer, in both orders and many sizes.
TEST(MiniBSC, MatchesModelOnRandomSequences) {
  std::mt19937 rng(106);
  for (int round = 0; round < 300; ++round) {
    bool big = round & 1;
    // Sizes run from 0 to 39. The buffer has 8 extra bytes filled with 0xEE, so any write past the
    // size would show up in the check at the end.
    size_t size = rng() % 40;
    Bytes buf(size + 8, 0xEE);
    MiniBSC w;
    MiniBSC_Init(&w, big, buf.data(), int(size));
    // The model starts empty, with the same order and size as the writer.
    ModelWriter m{big, size, {}};
    for (int step = 0; step < 20; ++step) {
      uint32_t v = rng();
      int got = 0, want = 0;
      switch (rng() % 8) {
        case 0:
          got = MiniBSC_AddU8(&w, uint8_t(v));
          want = m.add(v & 0xFF, 1);
          break;
        case 1:
          got = MiniBSC_AddU16(&w, uint16_t(v));
          want = m.add(v & 0xFFFF, 2);
          break;
        case 2:
          got = MiniBSC_AddI16(&w, int16_t(v));
          want = m.add(v & 0xFFFF, 2);
          break;
        case 3:
          got = MiniBSC_AddU32(&w, v);
          want = m.add(v, 4);
          break;
        case 4:
          got = MiniBSC_AddI32(&w, int32_t(v));
          want = m.add(v, 4);
          break;
        case 5:
          got = MiniBSC_AddU32LE(&w, v);
          want = m.add(v, 4, true);
          break;
        // Raw bytes go in as they are, in neither byte order. A count of 0 to 7 is accepted only
        // when it ends at or before the size.
        case 6: {
          unsigned char data[7];
          int n = int(v % 8);
          for (int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(rng());
          got = MiniBSC_AddBuffer(&w, data, n);
          want = (m.out.size() + n <= size) ? 1 : 0;
          if (want) m.out.insert(m.out.end(), data, data + n);
          break;
        }
        default:
          got = MiniBSC_Align4(&w);
          want = m.align();
          break;
      }
      ASSERT_EQ(got, want) << "round " << round << " step " << step;
    }
    ASSERT_EQ(written(buf, w), m.out);
    // Nothing beyond the size was touched.
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
  }
}

// With 3 bytes, the second U16 would need bytes 2 and 3, so it is refused. The output stays as it
// was and the cursor stays at 2, which leaves the last byte for GetU8.
TEST(MiniBSP, ReadsFieldsWithinBounds) {
  const unsigned char three[3] = {0x12, 0x34, 0x56};
  for (int big : {0, 1}) {
    MiniBSP r;
    MiniBSP_Init(&r, three, 3, big);
    uint16_t v = 0;
    EXPECT_EQ(MiniBSP_GetU16(&r, &v), 1);
    EXPECT_EQ(v, big ? 0x1234 : 0x3412);
    v = 0xAAAA;
    EXPECT_EQ(MiniBSP_GetU16(&r, &v), 0);
    EXPECT_EQ(v, 0xAAAA);
    EXPECT_EQ(MiniBSP_GetPos(&r), three + 2);
    uint8_t b = 0;
    EXPECT_EQ(MiniBSP_GetU8(&r, &b), 1);
    EXPECT_EQ(b, 0x56);
    EXPECT_EQ(MiniBSP_GetU8(&r, &b), 0);
  }
}

TEST(MiniBSP, SkipAlignAndRefusals) {
  unsigned char buf[8] = {};
  MiniBSP r;
  MiniBSP_Init(&r, buf, 8, 0);
  // A negative skip is refused. From position 1, Align4 moves to 4, and a second Align4 stays at
  // 4.
  EXPECT_EQ(MiniBSP_Skip(&r, -1), 0);
  EXPECT_EQ(MiniBSP_Skip(&r, 1), 1);
  EXPECT_EQ(MiniBSP_Align4(&r), 1);
  EXPECT_EQ(MiniBSP_GetPos(&r), buf + 4);
  EXPECT_EQ(MiniBSP_Align4(&r), 1);
  EXPECT_EQ(MiniBSP_GetPos(&r), buf + 4);
  // From 4, a skip of 5 would end at 9, past the 8 bytes. A skip of 4 ends exactly at the end and
  // is allowed.
  EXPECT_EQ(MiniBSP_Skip(&r, 5), 0);
  EXPECT_EQ(MiniBSP_Skip(&r, 4), 1);
  EXPECT_EQ(MiniBSP_GetPos(&r), buf + 8);

  MiniBSP_Init(&r, buf, 6, 0);
  EXPECT_EQ(MiniBSP_Skip(&r, 5), 1);
  EXPECT_EQ(MiniBSP_Align4(&r), 0);  // the boundary at 8 lies beyond the 6 bytes
  EXPECT_EQ(MiniBSP_GetPos(&r), buf + 5);

  // A null reader reads nothing and says so.
  uint8_t b = 7;
  uint16_t w = 7;
  EXPECT_EQ(MiniBSP_GetU8(nullptr, &b), 0);
  EXPECT_EQ(MiniBSP_GetU16(nullptr, &w), 0);
  EXPECT_EQ(MiniBSP_Skip(nullptr, 1), 0);
  EXPECT_EQ(MiniBSP_Align4(nullptr), 0);
  EXPECT_EQ(MiniBSP_GetPos(nullptr), nullptr);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(w, 7);
}

}  // namespace
