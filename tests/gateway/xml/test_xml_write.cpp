// Building and writing: the byte layout of commands, escaping, truncation and ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gwxml/xml_dom.h"

namespace {

// The returned count includes the NUL, so a full write gives a count below the buffer size, with
// the NUL at n - 1. The string is returned without that NUL.
std::string write_doc(const XmlDocument& doc, const char* const* headers = nullptr) {
  std::vector<char> buf(65536);
  uint32_t n = doc.write(headers, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_LT(n, buf.size());
  EXPECT_EQ(buf[n - 1], '\0');
  return std::string(buf.data(), n - 1);
}

// Creates an element, attaches it under parent and returns it, so calls can be chained to add
// attributes.
XmlElement* add(XmlElement* parent, const char* name) {
  XmlElement* e = xml_new_element(name);
  parent->add_child(e);
  return e;
}

// The expected bytes show the layout: one space of indent per level, CR LF after every line,
// attributes in insertion order. A childless element is written as an open and close pair on one
// line.
TEST(XmlWrite, StartStreamCommandLayout) {
  XmlDocument doc;
  XmlElement* m = xml_new_element("M");
  m->add_attribute("Type", "ComReq");
  XmlElement* c = add(m, "C");
  c->add_attribute("Type", "C");
  c->add_attribute("Prio", "1");
  c->add_attribute("EPID", "system");
  XmlElement* res = add(c, "Res");
  res->add_attribute("Type", "ST");
  res->add_attribute("OptID", "C_SCHEDULER_StartStream");
  res->add_attribute("Idx", "0");
  res->add_attribute("Stream", "0");
  add(res, "Param")->add_attribute("TransMode", "AUTO");
  XmlElement* osets = add(m, "OSets");
  XmlElement* ores = add(osets, "Res");
  ores->add_attribute("OType", "201");
  ores->add_attribute("OID", "151000000000000001");
  ores->add_attribute("Type", "IV");
  ores->add_attribute("Idx", "0");
  doc.set_root(m);

  const char* headers[] = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", nullptr};
  EXPECT_EQ(write_doc(doc, headers),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<M Type=\"ComReq\">\r\n"
            " <C Type=\"C\" Prio=\"1\" EPID=\"system\">\r\n"
            "  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartStream\" Idx=\"0\" Stream=\"0\">\r\n"
            "   <Param TransMode=\"AUTO\"></Param>\r\n"
            "  </Res>\r\n"
            " </C>\r\n"
            " <OSets>\r\n"
            "  <Res OType=\"201\" OID=\"151000000000000001\" Type=\"IV\" Idx=\"0\"></Res>\r\n"
            " </OSets>\r\n"
            "</M>\r\n");
}

// Each header is written on its own line with CR LF. A document without a root writes nothing
// more, and with no headers either the text is empty.
TEST(XmlWrite, HeadersOnlyAndEmptyDocument) {
  XmlDocument doc;
  const char* headers[] = {"a", "b", nullptr};
  EXPECT_EQ(write_doc(doc, headers), "a\r\nb\r\n");
  EXPECT_EQ(write_doc(doc), "");
}

TEST(XmlWrite, EscapesMarkupInValuesAndText) {
  XmlDocument doc;
  XmlElement* m = xml_new_element("M");
  // The attribute shows which bytes get escaped. '"', '<', '>' and '&' become named entities,
  // TAB/LF/CR become numeric references, and ' stays. The already-escaped "&amp;" is escaped again
  // to "&amp;amp;".
  m->add_attribute("A", "x\"/><Evil a=\"&amp;\t\n\r'");
  // A null value is written as an empty value.
  m->add_attribute("N", nullptr);
  // In text, '<', '>' and '&' are escaped and CR becomes &#13;. Quotes, LF and TAB are written as
  // they are.
  add(m, "T")->set_text("</T><Evil/>&\"'\r\n\t");
  doc.set_root(m);
  std::string out = write_doc(doc);
  EXPECT_EQ(out,
            "<M A=\"x&quot;/&gt;&lt;Evil a=&quot;&amp;amp;&#9;&#10;&#13;'\" N=\"\">\r\n"
            " <T>&lt;/T&gt;&lt;Evil/&gt;&amp;\"'&#13;\n\t</T>\r\n"
            "</M>\r\n");

  // What was written reads back as what was built.
  XmlDocument back;
  ASSERT_TRUE(back.parse(nullptr, 0, out.data(), static_cast<uint32_t>(out.size())));
  EXPECT_STREQ(back.root()->get_attribute("A"), "x\"/><Evil a=\"&amp;\t\n\r'");
  EXPECT_STREQ(back.root()->get_attribute("N"), "");
  EXPECT_EQ(back.root()->child_count(), 1u);
  EXPECT_STREQ(back.root()->child_at(0)->text(), "</T><Evil/>&\"'\r\n\t");
}

TEST(XmlWrite, TruncationIsVisibleInTheCount) {
  XmlDocument doc;
  XmlElement* m = xml_new_element("M");
  add(m, "C")->set_text("text");
  doc.set_root(m);
  const std::string full = write_doc(doc);
  const uint32_t doc_len = static_cast<uint32_t>(full.size());

  // One byte short of the document and its NUL: the count equals the buffer size.
  std::vector<char> buf(doc_len + 16, '#');
  // With doc_len bytes the document fits but its NUL does not. The count then equals the buffer
  // size, and that is how a caller detects truncation.
  EXPECT_EQ(doc.write(nullptr, buf.data(), doc_len), doc_len);
  EXPECT_EQ(buf[doc_len], '#');  // nothing past the buffer
  // Far too small: still bounded.
  for (uint32_t size : {0u, 1u, 2u, 3u, 7u, 20u}) {
    std::fill(buf.begin(), buf.end(), '#');
    // Even sizes 0 to 20 return the size itself and touch no byte at or past it.
    EXPECT_EQ(doc.write(nullptr, buf.data(), size), size) << size;
    EXPECT_EQ(buf[size], '#') << size;
  }
  // Room for the NUL and one more: the whole text.
  EXPECT_EQ(doc.write(nullptr, buf.data(), doc_len + 2), doc_len + 1);
  EXPECT_EQ(std::string(buf.data()), full);
}

TEST(XmlWrite, BuilderRules) {
  // Text set before any child stays; once a child exists, set_text is ignored. set_text(nullptr)
  // clears text back to null.
  XmlElement* m = xml_new_element("M");
  m->set_text("before");
  XmlElement* c = add(m, "C");
  m->set_text("ignored once children exist");
  EXPECT_STREQ(m->text(), "before");
  c->set_text("x");
  c->set_text(nullptr);
  EXPECT_EQ(c->text(), nullptr);

  // A child deleted by its owner's caller leaves the parent's list.
  XmlElement* d = add(m, "D");
  EXPECT_EQ(m->child_count(), 2u);
  // Deleting a child removes it from its parent's list, so the parent holds no pointer to freed
  // memory.
  delete d;
  EXPECT_EQ(m->child_count(), 1u);
  EXPECT_EQ(m->get_child("D", 0), nullptr);

  // Moving a child to another parent takes it out of the first.
  XmlElement* other = xml_new_element("O");
  // add_child moves c out of m's list. Adding it again to the same parent is a no-op.
  other->add_child(c);
  EXPECT_EQ(m->child_count(), 0u);
  EXPECT_EQ(other->child_count(), 1u);
  other->add_child(c);  // already there: no duplicate
  EXPECT_EQ(other->child_count(), 1u);

  XmlDocument doc;
  doc.set_root(m);
  doc.set_root(m);  // same root again must not free it
  doc.set_root(other);
  EXPECT_STREQ(doc.root()->name(), "O");
}

TEST(XmlWrite, NameCheck) {
  EXPECT_TRUE(xml_is_name("C_SCHEDULER_StartStream"));
  EXPECT_TRUE(xml_is_name("a-b.c:d_0"));
  for (const char* bad : {"", "a b", "a\"", "a>", "a=b", "\xE4\xB8\xAD", "a/"}) EXPECT_FALSE(xml_is_name(bad)) << bad;
  EXPECT_FALSE(xml_is_name(nullptr));
}

// Enqueueing an element already queued is ignored, and removing from a queue that does not hold it
// changes nothing. Remove and dequeue both clear the element's queue(). Dequeue is first-in
// first-out and gives null when empty.
TEST(XmlQueue, EnqueueDequeueRemove) {
  ElemQueue q, other;
  OSQueueElem a(nullptr), b(nullptr), c(nullptr);
  q.enqueue(&a);
  q.enqueue(&b);
  q.enqueue(&a);  // already in: stays
  EXPECT_EQ(q.length(), 2u);
  other.remove(&a);  // not in `other`: nothing happens
  EXPECT_EQ(q.length(), 2u);
  q.enqueue(&c);
  q.remove(&b);
  EXPECT_EQ(b.queue(), nullptr);
  EXPECT_EQ(q.dequeue(), &a);
  EXPECT_EQ(a.queue(), nullptr);
  EXPECT_EQ(q.dequeue(), &c);
  EXPECT_EQ(q.dequeue(), nullptr);
  EXPECT_EQ(q.length(), 0u);
}

}  // namespace
