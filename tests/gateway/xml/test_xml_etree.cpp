// Documents our writer produces read the same in a real XML parser (Python's xml.etree).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gwxml/xml_dom.h"

namespace {

// Spells each byte as two lowercase hex digits, high nibble first, stopping at the first NUL. For
// example '<' (0x3C) becomes "3c". The dump then holds only hex digits where names and values go,
// so no value can be mistaken for the '|', '@', '=', '$' or newline separators around it.
std::string hex(const char* s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes one line per element: depth, '|' and the hex name. Then comes one " @name=value" line per
// attribute in stored order, and, for an element without children, a " $text" line. It then
// recurses with depth + 1. Null text is printed as empty text, so a leaf without text and a leaf
// with empty text read alike here.
void dump(const XmlElement* e, int depth, std::string& out) {
  out += std::to_string(depth) + "|" + hex(e->name()) + "\n";
  for (XmlAttribute* a : e->attributes()) out += " @" + hex(a->name()) + "=" + hex(a->value()) + "\n";
  if (e->child_count() == 0) out += " $" + hex(e->text() ? e->text() : "") + "\n";
  for (XmlElement* c : e->children()) dump(c, depth + 1, out);
}

// Values mix markup, quotes, whitespace and UTF-8: everything a platform answer may carry
// into a command. Control bytes other than TAB/LF/CR are not XML characters at all.
std::string random_value(std::mt19937& rng) {
  // Each piece is appended whole, so a multi-byte sequence is never split between values. Markup,
  // quotes and the CR/LF/TAB line-end bytes are all covered.
  static const std::vector<std::string> pieces = {"a",
                                                  "Z9",
                                                  " ",
                                                  "&",
                                                  "<",
                                                  ">",
                                                  "\"",
                                                  "'",
                                                  "\t",
                                                  "\n",
                                                  "\r",
                                                  "\r\n",
                                                  "&amp;",
                                                  "]]>",
                                                  "\xE4\xB8\xAD",
                                                  "\xC3\xA9",
                                                  "\xF0\x9F\x98\x80",
                                                  "--",
                                                  "<!--",
                                                  "?>",
                                                  "=",
                                                  "/"};
  std::string v;
  // Zero to seven pieces; n of 0 gives the empty value, which has to come through writing and
  // reading too.
  int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) v += pieces[rng() % pieces.size()];
  return v;
}

// Attributes are named A0, A1, A2 in turn, so no element ever carries a duplicate attribute name.
// Duplicates would keep the parser's first-wins rule out of the comparison.
XmlElement* random_tree(std::mt19937& rng, int depth) {
  // No colon: a namespace-aware reader would want the prefix bound.
  static const char* names[] = {"M", "C", "Res", "Param", "a-b.c_d", "N.0", "N0"};
  XmlElement* e = xml_new_element(names[rng() % 7]);
  int attrs = static_cast<int>(rng() % 4);
  for (int i = 0; i < attrs; ++i) {
    std::string name = "A" + std::to_string(i);
    e->add_attribute(name.c_str(), random_value(rng).c_str());
  }
  // Children are drawn only while depth is below 4, so trees are at most five levels deep. Only a
  // childless element may get text, and then half the time; otherwise its text stays unset.
  int kids = depth < 4 ? static_cast<int>(rng() % 4) : 0;
  if (kids == 0 && rng() % 2) e->set_text(random_value(rng).c_str());
  for (int i = 0; i < kids; ++i) e->add_child(random_tree(rng, depth + 1));
  return e;
}

TEST(XmlEtree, WrittenDocumentsReadTheSameInAnotherParser) {
  char dir_template[] = "/tmp/gwxml_etree_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  std::mt19937 rng(20261214);
  std::string expected, ours;
  std::string args;
  const int kDocs = 200;
  for (int i = 0; i < kDocs; ++i) {
    XmlDocument doc;
    doc.set_root(random_tree(rng, 0));
    // Each document gets a fresh 64 KiB buffer. The ASSERT_LT below checks the writer did not
    // reach the end, since a count equal to the buffer size marks a truncated write.
    std::vector<char> buf(1 << 16);
    const char* headers[] = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", nullptr};
    // The count includes the terminating NUL, which is why n - 1 bytes are saved and parsed back.
    uint32_t n = doc.write(headers, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_LT(n, buf.size());
    std::string path = dir + "/doc" + std::to_string(i) + ".xml";
    std::ofstream(path, std::ios::binary).write(buf.data(), n - 1);
    args += " " + path;
    // The expected reading comes from the tree as built, not from the written bytes. Both parsers
    // are thus measured against the builder.
    dump(doc.root(), 0, expected);
    expected += "--\n";

    // Our own parser reads the same tree back too.
    XmlDocument back;
    // A null diagnostic buffer of size 0 is passed, as only success matters here.
    ASSERT_TRUE(back.parse(nullptr, 0, buf.data(), n - 1));
    dump(back.root(), 0, ours);
    ours += "--\n";
  }
  EXPECT_EQ(ours, expected);

  // Paths are made here from a fixed template and numbers only.
  std::string cmd = std::string("/usr/bin/python3 ") + GWXML_ETREE_SCRIPT + args;
  // The script gets every file path on one command line and must print the same dump format on
  // standard output, with a "--" line after each document.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char chunk[4096];
  size_t r;
  while ((r = fread(chunk, 1, sizeof chunk, p)) > 0) got.append(chunk, r);
  // pclose gives the script's exit status, so a script that fails or crashes fails the test even
  // if its output matched.
  EXPECT_EQ(pclose(p), 0);
  // etree normalises nothing that we escaped, so the readings must match line for line.
  EXPECT_EQ(got, expected);

  // The files are removed one by one first, because rmdir only removes an empty directory.
  for (int i = 0; i < kDocs; ++i) std::remove((dir + "/doc" + std::to_string(i) + ".xml").c_str());
  rmdir(dir.c_str());
}

}  // namespace
