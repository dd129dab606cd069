// Hostile input: every failure must be clean (no root, no report from the sanitizers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gwxml/xml_dom.h"

namespace {

// The diagnostic written into err is thrown away; callers here only need the boolean result.
bool parse(XmlDocument& doc, const std::string& text) {
  char err[128];
  return doc.parse(err, sizeof err, text.data(), static_cast<uint32_t>(text.size()));
}

// depth opening tags followed by as many closing ones. For example, nested(2) is "<E><E></E></E>",
// two nested elements.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<E>";
  for (int i = 0; i < depth; ++i) s += "</E>";
  return s;
}

TEST(XmlHostile, NestingLimit) {
  XmlDocument doc;
  // Exactly kMaxDepth levels are accepted and one more is refused. The message names the limit as
  // 64 levels, and the failure leaves no root.
  EXPECT_TRUE(parse(doc, nested(XmlElement::kMaxDepth)));
  char err[128];
  std::string deep = nested(XmlElement::kMaxDepth + 1);
  EXPECT_FALSE(doc.parse(err, sizeof err, deep.data(), static_cast<uint32_t>(deep.size())));
  EXPECT_EQ(std::string(err), "Tag nesting deeper than 64 levels on line 1");
  EXPECT_EQ(doc.root(), nullptr);
  // Two hundred thousand '<' bytes, then a document nested far past the limit. Both must fail
  // rather than exhaust memory or stack.
  std::string huge = std::string(200000, '<') + "E>";
  EXPECT_FALSE(parse(doc, huge));
  EXPECT_FALSE(parse(doc, nested(100000)));
}

TEST(XmlHostile, EveryPrefixOfADocumentFailsCleanly) {
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<!-- c -->\r\n<M Type=\"ComRsp\">\r\n <C SPError=\"0\" "
      "V=\"a&amp;&#x4e2d;\">\r\n  <Res><Param IP=\"1.2.3.4\"/></Res>\r\n  <T>x&lt;y</T>\r\n"
      " </C>\r\n</M>";
  XmlDocument doc;
  ASSERT_TRUE(parse(doc, text));
  // Every strict prefix, from empty up to one byte short, is incomplete and must be refused. The
  // full text parsed above shows each failure comes from the cut alone.
  for (size_t n = 0; n < text.size(); ++n) {
    // A copy of exactly n bytes, so the sanitizer sees any read past the end.
    std::vector<char> cut(text.begin(), text.begin() + static_cast<long>(n));
    char err[128];
    EXPECT_FALSE(doc.parse(err, sizeof err, cut.data(), static_cast<uint32_t>(n))) << n;
    EXPECT_EQ(doc.root(), nullptr);
  }
}

TEST(XmlHostile, LargeAndOddInputs) {
  XmlDocument doc;
  std::string big_attr = "<M A=\"" + std::string(1 << 20, 'v') + "\"/>";
  ASSERT_TRUE(parse(doc, big_attr));
  // A value of 1 << 20 bytes comes back whole, not clipped to some internal buffer.
  EXPECT_EQ(std::string(doc.root()->get_attribute("A")).size(), 1u << 20);

  std::string many = "<M";
  for (int i = 0; i < 10000; ++i) many += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  many += ">";
  for (int i = 0; i < 10000; ++i) many += "<C/>";
  many += "</M>";
  ASSERT_TRUE(parse(doc, many));
  EXPECT_EQ(doc.root()->attribute_count(), 10000u);
  EXPECT_EQ(doc.root()->child_count(), 10000u);

  // NUL bytes and high bytes are data, never terminators.
  std::string nul("<M A=\"x\0y\">\xff\0</M>", 17);
  ASSERT_TRUE(parse(doc, nul));
  std::string unterminated_ref = "<M>&#x" + std::string(5000, '1');
  // A character reference with no ';' and a 5000-letter entity name are both refused.
  EXPECT_FALSE(parse(doc, unterminated_ref));
  std::string long_ref = "<M>&" + std::string(5000, 'a') + ";</M>";
  EXPECT_FALSE(parse(doc, long_ref));
  // Entity-looking text in a DTD is never expanded.
  std::string dtd = "<!DOCTYPE M [<!ENTITY e \"boom\">]><M>&e;</M>";
  // A DOCTYPE with an internal subset fails the whole parse, so &e; is never resolved to the
  // declared text.
  EXPECT_FALSE(parse(doc, dtd));
}

}  // namespace
