// Answers declared gb2312 carry GBK names; the page must receive them as UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "gwcommands/readers.h"
#include "text_encoding.h"

namespace gw {
namespace {

// A match must ignore case and accept either quote style, spaces around = and leading whitespace,
// while gb2312 anywhere outside a complete declaration must not count.
TEST(PlatformEncoding, DeclarationTable) {
  struct Case {
    const char* text;
    bool gb2312;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"gb2312\"?><M/>", true},
      {"<?xml version=\"1.0\" encoding='GB2312' ?><M/>", true},
      {"  <?xml version=\"1.0\" encoding = \"Gb2312\"?><M/>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><M/>", false},
      {"<?xml version=\"1.0\"?><M Name=\"gb2312\"/>", false},
      {"<M encoding=\"gb2312\"/>", false},
      {"<?xml version=\"1.0\" encoding=\"gb2312\"", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(declares_gb2312(c.text), c.gb2312) << c.text;
}

TEST(PlatformEncoding, Gb2312AnswerIsReadAsUtf8) {
  // B0 A1 is U+554A in GBK, E5 95 8A in UTF-8; A2 A0 has no mapping and becomes '?'.
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"gb2312\"?>"
      "<M Type=\"ComRsp\"><C Type=\"G\" SPError=\"0\"><Res Error=\"0\" Name=\"\xB0\xA1-cam\">"
      "\xB0\xA1\xA2\xA0</Res></C></M>";
  PlatformResponse rsp;
  // Both the Name attribute and the element text are expected back converted, so the conversion
  // covers attributes and text alike.
  ASSERT_EQ(parse_response(answer, rsp), 0);
  const XmlElement* res = rsp.first_res();
  ASSERT_NE(res, nullptr);
  EXPECT_STREQ(res->get_attribute("Name"), "\xE5\x95\x8A-cam");
  EXPECT_STREQ(res->text(), "\xE5\x95\x8A?");
}

// A UTF-8 declaration leaves the bytes as they are, so UTF-8 names are never read a second time as
// GBK.
TEST(PlatformEncoding, Utf8AnswerIsUnchanged) {
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<M Type=\"ComRsp\"><C Type=\"G\" SPError=\"0\"><Res Error=\"0\" Name=\"\xE5\x95\x8A\"/></C></M>";
  PlatformResponse rsp;
  ASSERT_EQ(parse_response(answer, rsp), 0);
  EXPECT_STREQ(rsp.first_res()->get_attribute("Name"), "\xE5\x95\x8A");
}

}  // namespace
}  // namespace gw
