// Result codes and values read from platform answers.
#include <gtest/gtest.h>

#include <string>

#include "gwcommands/readers.h"

namespace {

using namespace gw;

// Builds a UTF-8 answer whose C element takes c_attrs verbatim, leading space included, with res
// as its content.
std::string answer(const std::string& c_attrs, const std::string& res) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\"" + c_attrs + ">" + res +
         "</C></M>";
}

// parse_response returns SPError as is when it is a whole int, and -1102 for anything it cannot
// read: no SPError, non-numeric or out-of-range text, a wrong root, or broken XML.
TEST(Readers, ResultCodesOfParseAndError) {
  struct Case {
    const char* name;
    std::string text;
    int parse;  // parse_response
    int error;  // read_error on the first Res (when parse gave 0)
  };
  const std::string ok_res = "<Res Error=\"0\"><Param/></Res>";
  // -2147483647 - 1 spells INT_MIN without an overflowing literal; SPError at exactly that value
  // is still accepted.
  const Case cases[] = {
      {"success", answer(" SPError=\"0\"", ok_res), 0, 0},
      {"sp_error", answer(" SPError=\"12\"", ok_res), 12, 0},
      {"sp_error_negative", answer(" SPError=\"-30\"", ok_res), -30, 0},
      {"sp_error_missing", answer("", ok_res), -1102, 0},
      {"sp_error_empty", answer(" SPError=\"\"", ok_res), -1102, 0},
      {"sp_error_not_a_number", answer(" SPError=\"x1\"", ok_res), -1102, 0},
      {"sp_error_trailing_text", answer(" SPError=\"0x\"", ok_res), -1102, 0},
      {"sp_error_too_big", answer(" SPError=\"99999999999\"", ok_res), -1102, 0},
      {"sp_error_int_min", answer(" SPError=\"-2147483648\"", ok_res), -2147483647 - 1, 0},
      {"no_c", "<M Type=\"ComRsp\"><X SPError=\"0\"/></M>", -1102, 0},
      {"root_not_m", "<N><C SPError=\"0\"/></N>", -1102, 0},
      {"not_xml", "garbage", -1102, 0},
      {"empty", "", -1102, 0},
      {"truncated", "<M><C SPError=\"0\">", -1102, 0},
      {"res_error", answer(" SPError=\"0\"", "<Res Error=\"7\"/>"), 0, 7},
      {"res_error_missing", answer(" SPError=\"0\"", "<Res/>"), 0, -1},
      {"res_error_not_a_number", answer(" SPError=\"0\"", "<Res Error=\"ok\"/>"), 0, -1},
      {"res_missing", answer(" SPError=\"0\"", ""), 0, -1},
      // Only the first Res counts.
      {"second_res_ignored", answer(" SPError=\"0\"", "<Res Error=\"0\"/><Res Error=\"5\"/>"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformResponse rsp;
    EXPECT_EQ(parse_response(c.text, rsp), c.parse);
    // Only after a successful parse is rsp.c filled; read_error then reads the first Res and gives
    // -1 when Error is missing or not a number, or when there is no Res.
    if (c.parse == 0) {
      ASSERT_NE(rsp.c, nullptr);
      EXPECT_EQ(read_error(rsp.first_res(), nullptr), c.error);
    }
  }
}

TEST(Readers, ReadErrorGivesTheFirstParam) {
  PlatformResponse rsp;
  ASSERT_EQ(
      parse_response(answer(" SPError=\"0\"", "<Res Error=\"0\"><Attr/><Param A=\"1\"/><Param A=\"2\"/></Res>"), rsp),
      0);
  XmlElement* param = nullptr;
  // With a non-null out pointer, read_error also hands back the first Param child, passing over
  // the Attr element before it.
  EXPECT_EQ(read_error(rsp.first_res(), &param), 0);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(read_attribute(param, "A"), "1");
  // read_attribute falls back to the given default for a missing attribute, and to an empty string
  // for a null element.
  EXPECT_EQ(read_attribute(param, "B", "dflt"), "dflt");
  EXPECT_EQ(read_attribute(nullptr, "A"), "");

  // A non-null value that is never dereferenced: read_error must reset it to nullptr when there is
  // no Res, so the caller keeps no stale pointer.
  param = reinterpret_cast<XmlElement*>(1);
  EXPECT_EQ(read_error(nullptr, &param), -1);
  EXPECT_EQ(param, nullptr);
}

TEST(Readers, StreamAddressTokenPairAndConfigValue) {
  const std::string ok =
      answer(" SPError=\"0\"",
             "<Res Error=\"0\"><Param IP=\"10.1.2.3\" Port=\"9000\" Token=\"TK\" Token1=\"A\" Token2=\"B\" "
             "Value=\"H265\"/></Res>");
  StreamAddress addr;
  // Each of the three readers takes the raw answer text and reads from the first Res's Param.
  EXPECT_EQ(read_stream_address(ok, addr), 0);
  EXPECT_EQ(addr.ip, "10.1.2.3");
  EXPECT_EQ(addr.port, 9000);
  EXPECT_EQ(addr.token, "TK");

  TokenPair pair;
  EXPECT_EQ(read_token_pair(ok, pair), 0);
  EXPECT_EQ(pair.ip, "10.1.2.3");
  EXPECT_EQ(pair.port, 9000);
  EXPECT_EQ(pair.token1, "A");
  EXPECT_EQ(pair.token2, "B");

  std::string value;
  EXPECT_EQ(read_config_value(ok, value), 0);
  EXPECT_EQ(value, "H265");

  // Errors come back unchanged and leave nothing half-read.
  StreamAddress untouched{"keep", 1, "keep"};
  // SPError and Res Error values come back as the return code, and -1102 when SPError is missing.
  EXPECT_EQ(read_stream_address(answer(" SPError=\"33\"", "<Res Error=\"0\"/>"), untouched), 33);
  EXPECT_EQ(read_stream_address(answer("", "<Res Error=\"0\"/>"), untouched), -1102);
  EXPECT_EQ(read_stream_address(answer(" SPError=\"0\"", "<Res Error=\"4\"/>"), untouched), 4);
  // untouched still holds its values after all three failures, so fields are written only on
  // success.
  EXPECT_EQ(untouched.ip, "keep");

  // A missing Param or attribute reads as empty, a missing Port as 0.
  StreamAddress empty{"x", 5, "y"};
  // A successful answer without Param still returns 0 and resets every field.
  EXPECT_EQ(read_stream_address(answer(" SPError=\"0\"", "<Res Error=\"0\"/>"), empty), 0);
  EXPECT_EQ(empty.ip, "");
  EXPECT_EQ(empty.port, 0);
  EXPECT_EQ(empty.token, "");
  EXPECT_EQ(read_config_value(answer(" SPError=\"0\"", "<Res Error=\"0\"><Param/></Res>"), value), 0);
  EXPECT_EQ(value, "");
}

// Port is read like atoi: leading digits only, 0 when there are none, the sign kept, and anything
// past INT_MAX clamped to 2147483647.
TEST(Readers, PortIsReadLikeAtoiWithoutOverflow) {
  const struct {
    const char* port;
    int expected;
  } cases[] = {{"9000", 9000}, {"9000x", 9000}, {"abc", 0}, {"", 0}, {"-1", -1}, {"99999999999999999999", 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    StreamAddress addr;
    ASSERT_EQ(
        read_stream_address(
            answer(" SPError=\"0\"", std::string("<Res Error=\"0\"><Param Port=\"") + c.port + "\"/></Res>"), addr),
        0);
    EXPECT_EQ(addr.port, c.expected);
  }
}

// parse_strict_int accepts only an optional sign and decimal digits filling the whole text within
// int range; whitespace, hex, exponents, a bare sign or empty text fail.
TEST(Readers, StrictIntegers) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},           {"+5", true, 5},           {"-5", true, -5},   {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"-2147483649", false, 0}, {"", false, 0},     {"-", false, 0},
      {" 1", false, 0},         {"1 ", false, 0},          {"0x10", false, 0}, {"1e3", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 12345 is a sentinel; v is compared only on success, so what a failure leaves there is not
    // tested.
    int v = 12345;
    EXPECT_EQ(parse_strict_int(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  int v = 0;
  // A null text is rejected rather than read.
  EXPECT_FALSE(parse_strict_int(nullptr, v));
}

}  // namespace
