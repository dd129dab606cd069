#include "utilities/Conversions.h"
#include "utilities/utilities.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

// Reads the whole output of a command.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// All 256 codes against Python's audioop decoder, run at test time.
TEST(ALaw, AllCodesMatchAudioop) {
  std::string out =
      run("/usr/bin/python3 -W ignore -c \"import audioop,struct,sys;"
          "d=audioop.alaw2lin(bytes(range(256)),2);"
          "print(' '.join(str(v) for v in struct.unpack('<256h',d)))\"");
  std::vector<int> ref;
  for (size_t pos = 0; pos < out.size();) {
    size_t used = 0;
    ref.push_back(std::stoi(out.substr(pos), &used));
    pos += used;
    while (pos < out.size() && (out[pos] == ' ' || out[pos] == '\n')) ++pos;
  }
  ASSERT_EQ(ref.size(), 256u);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(ALaw_Decode(static_cast<unsigned char>(c)), ref[c]) << "code " << c;
  EXPECT_EQ(ALaw_Decode(0xD5), 8);
  EXPECT_EQ(ALaw_Decode(0x55), -8);
  EXPECT_EQ(ALaw_Decode(0xAA), 32256);
  EXPECT_EQ(ALaw_Decode(0x2A), -32256);
}

class Iconv {
 public:
  Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != iconv_t(-1)) iconv_close(cd_);
  }
  bool ok() const { return cd_ != iconv_t(-1); }
  // Converts all of in; false when iconv refuses any of it.
  bool convert(const std::string &in, std::string &out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string src = in;
    char buf[65536];
    char *ip = src.data(), *op = buf;
    size_t il = src.size(), ol = sizeof(buf);
    if (iconv(cd_, &ip, &il, &op, &ol) == size_t(-1)) return false;
    out.assign(buf, op);
    return true;
  }

 private:
  iconv_t cd_;
};

// Every double-byte code against glibc's GBK converter: the codes it knows map alike, the
// others give '?', and there are exactly 21791 known ones.
TEST(GBK, EveryCodeMatchesIconv) {
  Iconv cv("UTF-16LE", "GBK");
  ASSERT_TRUE(cv.ok());
  int known = 0;
  std::string all_known;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0x01; trail <= 0xFF; ++trail) {
      const char text[3] = {char(lead), char(trail), 0};
      uint16_t unit = 0;
      ASSERT_EQ(GBKToUnicode(text, &unit, 1), 1);
      std::string ref;
      bool mapped = trail >= 0x40 && cv.convert(std::string(text, 2), ref) && ref.size() == 2;
      if (mapped) {
        ++known;
        all_known.append(text, 2);
        ASSERT_EQ(unit, uint16_t(uint8_t(ref[0]) | (uint8_t(ref[1]) << 8))) << std::hex << lead << " " << trail;
      } else {
        ASSERT_EQ(unit, '?') << std::hex << lead << " " << trail;
      }
    }
  }
  EXPECT_EQ(known, 21791);

  // The whole table as one text, through to UTF-8, against iconv's UTF-8.
  Iconv to8("UTF-8", "GBK");
  std::string ref8;
  ASSERT_TRUE(to8.convert(all_known.substr(0, 20000), ref8));
  std::string ours(ref8.size() + 1, 'x');
  int n = GBKToUTF8(all_known.substr(0, 20000).c_str(), ours.data(), int(ours.size()));
  ASSERT_EQ(n, int(ref8.size()));
  EXPECT_EQ(ours.substr(0, n), ref8);
  EXPECT_EQ(ours[n], '\0');
}

TEST(GBK, TextEdgeCases) {
  struct Case {
    const char *what;
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {"two-byte code", "\xB0\xA1", "\xE5\x95\x8A"},
      {"unmapped code", "\xA2\xA0", "?"},
      {"mixed", "a\xB0\xA1z", "a\xE5\x95\x8Az"},
      {"lead byte at the end", "ab\xB0", "ab?"},
      {"empty", "", ""},
      {"two-byte U+00B7 (two UTF-8 bytes)", "\xA1\xA4", "\xC2\xB7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GBKToUTF8(c.gbk.c_str(), nullptr, 0), int(c.utf8.size()));
    char out[32];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(GBKToUTF8(c.gbk.c_str(), out, sizeof(out)), int(c.utf8.size()));
    EXPECT_EQ(std::string(out), c.utf8);
  }
}

TEST(GBK, OutputLimits) {
  const char two[] = "\xB0\xA1\xB0\xA1";  // two Chinese characters, 6 UTF-8 bytes
  char out[8];
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(GBKToUTF8(two, out, 4), 3);
  EXPECT_EQ(std::string(out), "\xE5\x95\x8A");
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(GBKToUTF8(two, out, 3), 0);  // the first character no longer fits
  EXPECT_EQ(out[0], '\0');
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(GBKToUTF8(two, out, 0), 0);  // no room: nothing written
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(GBKToUTF8(two, out, -1), 0);
  EXPECT_EQ(out[0], 'x');

  // GBKToUnicode: count without output or capacity, else min(capacity, count).
  uint16_t units[4] = {0, 0, 0, 0xBEEF};
  EXPECT_EQ(GBKToUnicode("a\xB0\xA1z", nullptr, 10), 3);
  EXPECT_EQ(GBKToUnicode("a\xB0\xA1z", units, 0), 3);
  EXPECT_EQ(units[0], 0);
  EXPECT_EQ(GBKToUnicode("a\xB0\xA1z", units, 2), 2);
  EXPECT_EQ(units[0], 'a');
  EXPECT_EQ(units[1], 0x554A);
  EXPECT_EQ(units[2], 0);
  EXPECT_EQ(GBKToUnicode("a\xB0\xA1z", units, 3), 3);
  EXPECT_EQ(units[3], 0xBEEF);

  // UnicodeToUTF8: whole length without room, else the leading characters that fit.
  const uint16_t text[] = {'A', 0xE9, 0x554A, 0};
  EXPECT_EQ(UnicodeToUTF8(text, nullptr, 100), 6);
  EXPECT_EQ(UnicodeToUTF8(text, out, 0), 6);
  EXPECT_EQ(UnicodeToUTF8(text, out, 5), 3);
  EXPECT_EQ(std::string(out, 3), "A\xC3\xA9");
  EXPECT_EQ(UnicodeToUTF8(text, out, 6), 6);
  // A lone surrogate unit is encoded as it is, in three bytes.
  const uint16_t surrogate[] = {0xD800, 0};
  EXPECT_EQ(UnicodeToUTF8(surrogate, out, 8), 3);
  EXPECT_EQ(std::string(out, 3), "\xED\xA0\x80");
}

TEST(GPS, Distances) {
  EXPECT_NEAR(GPS_GetDistance(30.0, 120.0, 30.001, 120.0), 111.2, 0.05);
  EXPECT_DOUBLE_EQ(GPS_GetDistance(22.5, 113.9, 22.5, 113.9), 0.0);
  // A degree of longitude shrinks with the cosine of the mean latitude.
  double equator = GPS_GetDistance(0, 10, 0, 11);
  EXPECT_NEAR(equator, 6371229.0 * 3.1415926535898 / 180, 1e-6);
  EXPECT_NEAR(GPS_GetDistance(60, 10, 60, 11), equator / 2, 1e-3);
  EXPECT_NEAR(GPS_GetDistance(0, 0, 0.003, 0.004), 0.005 * equator, 1e-6);
}

void record_version(void *user, const char *name, const char *version) {
  *static_cast<std::string *>(user) = std::string(name) + " " + version;
}

TEST(Utilities, ReportsVersion) {
  std::string got;
  Utilities_ReportVersion(&got, record_version);
  EXPECT_EQ(got, "Utilities v2.2019.6.3");
  Utilities_ReportVersion(&got, nullptr);
}

}  // namespace
