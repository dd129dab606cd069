// Parsing: the accepted forms, the results a reader can tell apart, and each diagnostic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gwxml/xml_dom.h"

namespace {

struct Parsed {
  bool ok;
  std::string error;
};

// err is filled with 'X' first, so reading it back as a C string proves the parser wrote a
// terminator. A successful parse without warnings must leave it empty.
Parsed parse(XmlDocument& doc, const std::string& text) {
  char err[256];
  std::memset(err, 'X', sizeof err);
  bool ok = doc.parse(err, sizeof err, text.data(), static_cast<uint32_t>(text.size()));
  return {ok, err};
}

TEST(XmlParse, SkipsPrologueAndCommentsAndKeepsStructure) {
  XmlDocument doc;
  auto r = parse(doc, "<?xml version=\"1.0\"?><!-- a <b> c --><M A=\"1\"><C/></M>");
  ASSERT_TRUE(r.ok) << r.error;
  XmlElement* m = doc.root();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name(), "M");
  EXPECT_STREQ(m->get_attribute("A"), "1");
  ASSERT_EQ(m->child_count(), 1u);
  XmlElement* c = m->child_at(0);
  EXPECT_STREQ(c->name(), "C");
  // An element written as <C/> has null text, not empty text.
  EXPECT_EQ(c->text(), nullptr);
  // An index past the last child gives null.
  EXPECT_EQ(m->child_at(1), nullptr);
}

// <M></M> yields empty text and <M/> null text. The writer prints both as an open and close pair,
// so the difference does not survive a write.
TEST(XmlParse, EmptyTextDiffersFromNoText) {
  XmlDocument a, b;
  ASSERT_TRUE(parse(a, "<M></M>").ok);
  ASSERT_TRUE(parse(b, "<M/>").ok);
  ASSERT_NE(a.root()->text(), nullptr);
  EXPECT_STREQ(a.root()->text(), "");
  EXPECT_EQ(b.root()->text(), nullptr);
  char out1[64], out2[64];
  // Headers may be null; each output ends in CR LF and a NUL, which STREQ relies on.
  a.write(nullptr, out1, sizeof out1);
  b.write(nullptr, out2, sizeof out2);
  EXPECT_STREQ(out1, "<M></M>\r\n");
  EXPECT_STREQ(out2, "<M></M>\r\n");
}

// Bytes after the root's end tag, including a lone '<', are ignored.
TEST(XmlParse, TextKeptVerbatimAndEntitiesDecoded) {
  XmlDocument doc;
  auto r = parse(doc,
                 "<M V=\"a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;&#x4e2d;\"> x\r\n&lt;y&gt; "
                 "&#x1F600;</M>  trailing junk <");
  ASSERT_TRUE(r.ok) << r.error;
  // The five named references and decimal and hex character references are decoded, hex ones to
  // UTF-8 bytes. For example, "&#65;" becomes 'A' and "&#x42;" becomes 'B'.
  EXPECT_STREQ(doc.root()->get_attribute("V"), "a&b<>\"'AB\xE4\xB8\xAD");
  // Text keeps its leading space and CR LF exactly; only the references change.
  EXPECT_STREQ(doc.root()->text(), " x\r\n<y> \xF0\x9F\x98\x80");
}

TEST(XmlParse, AttributeForms) {
  XmlDocument doc;
  // No whitespace needed between attributes; a value may hold any byte but '"'.
  auto r = parse(doc, "<M A=\"1\"B=\"x y\tz>/\"\r\n  C=\"\" A=\"dup\" />");
  ASSERT_TRUE(r.ok) << r.error;
  XmlElement* m = doc.root();
  // Duplicate names are both stored, so the count is 4 and lookup returns the first, "1". The
  // order loop below shows the second A kept in place.
  EXPECT_EQ(m->attribute_count(), 4u);
  EXPECT_STREQ(m->get_attribute("A"), "1");  // the first of duplicates
  EXPECT_STREQ(m->get_attribute("B"), "x y\tz>/");
  EXPECT_STREQ(m->get_attribute("C"), "");
  EXPECT_EQ(m->get_attribute("D"), nullptr);
  std::string order;
  for (XmlAttribute* a : m->attributes()) order += a->name();
  EXPECT_EQ(order, "ABCA");
}

TEST(XmlParse, EndTagMayCarryTrailingBytes) {
  XmlDocument doc;
  // Whitespace or other bytes before '>' in an end tag are skipped, in the child's tag and the
  // root's alike.
  ASSERT_TRUE(parse(doc, "<M><C></C  ></M >").ok);
  EXPECT_EQ(doc.root()->child_count(), 1u);
}

TEST(XmlParse, TextAroundChildrenIsDroppedWithDiagnostic) {
  XmlDocument doc;
  auto r = parse(doc, "<M>x<C/>y</M>");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(doc.root()->text(), nullptr);
  EXPECT_EQ(doc.root()->child_count(), 1u);
  // The parse still succeeds: text beside child elements is dropped and reported only as a warning
  // in err. Whitespace-only text around children raises no warning, as the second parse shows.
  EXPECT_EQ(r.error, "Unexpected text outside of tag on line 1");

  auto blank = parse(doc, "<M>\r\n <C/>\r\n</M>");
  ASSERT_TRUE(blank.ok);
  EXPECT_EQ(blank.error, "");
}

TEST(XmlParse, CommentsAndInstructionsInsideContent) {
  XmlDocument doc;
  // Comments and processing instructions inside content are skipped without becoming children, so
  // D sits at index 1.
  auto r = parse(doc, "<M><!-- <X> --><C/><?pi ?><D>t</D></M>");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(doc.root()->child_count(), 2u);
  EXPECT_STREQ(doc.root()->child_at(1)->text(), "t");
}

TEST(XmlParse, ChildLookupKeepsInsertionOrder) {
  XmlDocument doc;
  ASSERT_TRUE(parse(doc, "<C><Res I=\"0\"/><X/><Res I=\"1\"/><Y/><Res I=\"2\"/></C>").ok);
  XmlElement* c = doc.root();
  // get_child(name, n) returns the n-th child with that exact name, counting from 0 in document
  // order. Matching is case-sensitive, so "res" finds nothing.
  EXPECT_STREQ(c->get_child("Res", 1)->get_attribute("I"), "1");
  EXPECT_STREQ(c->get_child("Res", 2)->get_attribute("I"), "2");
  EXPECT_EQ(c->get_child("Res", 3), nullptr);
  EXPECT_EQ(c->get_child("res", 0), nullptr);
  // child_at counts children of every name: Y is the fourth child.
  EXPECT_STREQ(c->child_at(3)->name(), "Y");
  std::string names;
  for (XmlElement* e : c->children()) names += e->name();
  EXPECT_EQ(names, "ResXResYRes");
}

TEST(XmlParse, ReparseReplacesTreeAndFailureLeavesNoRoot) {
  XmlDocument doc;
  ASSERT_TRUE(parse(doc, "<A/>").ok);
  ASSERT_TRUE(parse(doc, "<B/>").ok);
  EXPECT_STREQ(doc.root()->name(), "B");
  // A failed parse drops the earlier tree as well; the document is not left holding the last good
  // root.
  EXPECT_FALSE(parse(doc, "<B>").ok);
  EXPECT_EQ(doc.root(), nullptr);
  // A null diagnostic buffer of size 0 works for both failure and success.
  EXPECT_FALSE(doc.parse(nullptr, 0, "<B>", 3));
  EXPECT_TRUE(doc.parse(nullptr, 0, "<B/>", 4));
}

struct FailCase {
  const char* text;
  const char* error;
};

TEST(XmlParse, FailuresAndTheirDiagnostics) {
  const FailCase cases[] = {
      {"", "Couldn't find a valid tag"},
      {"no tag at all", "Couldn't find a valid tag"},
      {"<?xml version=\"1.0\"?>", "Couldn't find a valid tag"},
      {"<!-- never closed <M/>", "Couldn't find a valid tag"},
      {"\n</M>", "End tag with no begin tag on line 2"},
      {"<M", "Unexpected end of file on line 1"},
      {"<M A=\"1\" ", "Unexpected end of file on line 1"},
      {"< M/>", "Unexpected character ( ) on line 1"},
      {"<M A = \"1\">", "Missing '=' after attribute A on line 1"},
      {"<M A>", "Missing '=' after attribute A on line 1"},
      {"<M A='1'>", "Attribute A value not in quotes on line 1"},
      {"<M A=\"1>", "Attribute A value not in quotes on line 1"},
      {"<M/ >", "'>' must follow '/' on line 1"},
      {"<M>abc", "Reached end of file without end for tag <M> declared on line 1"},
      {"<M></M", "Reached end of file without end for tag <M> declared on line 1"},
      {"<M>\n<C>\n", "Reached end of file without end for tag <C> declared on line 2"},
      {"<M></m>", "End tag </m> on line 1 doesn't match tag <M> declared on line 1"},
      {"<M></> ", "End tag </> on line 1 doesn't match tag <M> declared on line 1"},
      {"<M></M   ", "Couldn't find end of tag <M> declared on line 1"},
      {"<M>&bogus;</M>", "Text of tag <M> declared on line 1 holds a bad entity reference"},
      {"<M>a & b</M>", "Text of tag <M> declared on line 1 holds a bad entity reference"},
      {"<M A=\"&#0;\"/>", "Attribute A value holds a bad entity reference on line 1"},
      {"<M A=\"&#xD800;\"/>", "Attribute A value holds a bad entity reference on line 1"},
      {"<M A=\"&#x110000;\"/>", "Attribute A value holds a bad entity reference on line 1"},
      {"<M A=\"&#;\"/>", "Attribute A value holds a bad entity reference on line 1"},
      {"<M A=\"&#x;\"/>", "Attribute A value holds a bad entity reference on line 1"},
      {"<M A=\"&#12a;\"/>", "Attribute A value holds a bad entity reference on line 1"},
      {"<M A=\"&amp\"/>", "Attribute A value holds a bad entity reference on line 1"},
  };
  // Each case must fail, match its message exactly, and leave no root behind.
  for (const auto& c : cases) {
    XmlDocument doc;
    auto r = parse(doc, c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(doc.root(), nullptr) << c.text;
  }
}

TEST(XmlParse, LineCountingCoversEveryLineEnd) {
  XmlDocument doc;
  // Attribute value with CR LF (line 2), then a lone CR (line 3), then LF (line 4).
  auto r = parse(doc, "<M A=\"a\r\nb\">\r<C>\n</D></M>");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "End tag </D> on line 4 doesn't match tag <C> declared on line 3");

  // The attribute keeps its CR LF verbatim; line ends are counted but not normalised.
  ASSERT_TRUE(parse(doc, "<M A=\"a\r\nb\"/>").ok);
  EXPECT_STREQ(doc.root()->get_attribute("A"), "a\r\nb");
}

TEST(XmlParse, DiagnosticIsBoundedByBuffer) {
  XmlDocument doc;
  char err[8];
  std::memset(err, 'X', sizeof err);
  // With 8 bytes the message is cut to its first 7 characters plus a NUL: "Reached".
  EXPECT_FALSE(doc.parse(err, sizeof err, "<M>abc", 6));
  EXPECT_EQ(std::string(err), "Reached");
}

}  // namespace
