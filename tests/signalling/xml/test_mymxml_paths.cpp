// Paths: absolute and relative walks, predicates, creation on demand and the limits.
#include <gtest/gtest.h>

#include <string>

#include "mymxml_test_util.h"

namespace {

// The declaration that save writes for a new version 1.0 utf-8 document. The expected strings
// below start with it.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

TEST(MymxmlPath, CreatesTheEnvelopeOnDemand) {
  DocPtr d(mymxmlNew("1.0"));
  ASSERT_NE(d.get(), nullptr);
  EXPECT_TRUE(d.get()->declaration);
  mymxmlSetAttributeValue(d.get(), "/M", "Type", "ComReq");
  // Both missing segments, C and then Res inside it, are created in a single call.
  mymxmlSetAttributeValue(d.get(), "/M/C/Res", "Idx", "0");
  EXPECT_EQ(save(d.get()), std::string(kDecl) + "<M Type=\"ComReq\"><C><Res Idx=\"0\" /></C></M>\n");
}

TEST(MymxmlPath, MissingTopElementOnlyReplacedWhenWriting) {
  DocPtr d(mymxmlLoadString("<?xml version=\"1.0\" encoding=\"utf-8\"?><M A=\"1\"><C/></M>"));
  ASSERT_NE(d.get(), nullptr);
  const std::string before = save(d.get());
  EXPECT_EQ(mymxmlGetNode(d.get(), "/X"), nullptr);
  EXPECT_EQ(mymxmlGetNode(d.get(), "/X/C"), nullptr);
  EXPECT_EQ(mymxmlGetAttributeValue(d.get(), "/X", "A", "dflt"), std::string("dflt"));
  // Lookups and reads of a path whose top element does not match leave the document untouched.
  EXPECT_EQ(save(d.get()), before);

  ASSERT_NE(mymxmlSetAttributeValue(d.get(), "/X", "B", "2"), nullptr);
  // Writing through /X replaces the whole M element, its attribute and its child C with a new X,
  // and the declaration stays.
  EXPECT_EQ(save(d.get()), std::string(kDecl) + "<X B=\"2\" />\n");

  // Without a declaration the new top element becomes the root itself.
  DocPtr bare(mymxmlLoadString("<M><C/></M>"));
  EXPECT_FALSE(bare.get()->declaration);
  mymxmlSetAttributeValue(bare.get(), "/Y/Z", "v", "1");
  // With no declaration node, Y takes M's place as the root.
  EXPECT_EQ(save(bare.get()), "<Y><Z v=\"1\" /></Y>\n");
}

struct PathCase {
  const char* path;
  const char* expect_id;  // the ID attribute of the element found, or null for none
};

TEST(MymxmlPath, PredicatesAndPathForms) {
  DocPtr d(
      mymxmlLoadString("<Root><Item ID=\"1\" Kind=\"a\"/><Item ID=\"2\" Kind=\"b\"><Sub ID=\"s\"/>"
                       "</Item><Item ID=\"3\" Kind=\"a\"/><Odd ID=\"x/y&amp;z&gt;\"/></Root>"));
  ASSERT_NE(d.get(), nullptr);
  // Cases: quoted and unquoted predicate values match alike, and & requires every condition to
  // hold. A trailing slash is accepted. The Odd value is compared after entity decoding, and a /
  // inside quotes does not split the path. Names are case-sensitive. Empty segments, an unclosed
  // predicate, text after the predicate, an empty predicate, a missing name, a trailing & and a
  // space in a name all give null.
  const PathCase cases[] = {
      {"/Root/Item", "1"},
      {"/Root/Item<ID=2>", "2"},
      {"/Root/Item<ID=\"2\">", "2"},
      {"/Root/Item<Kind=a&ID=3>", "3"},
      {"/Root/Item<Kind=\"a\"&ID=\"3\">", "3"},
      {"/Root/Item<Kind=b>/Sub", "s"},
      {"/Root/Item<ID=2>/Sub/", "s"},
      {"/Root/Odd<ID=\"x/y&z>\">", "x/y&z>"},
      {"/Root/Item<ID=4>", nullptr},
      {"/Root/Item<Missing=1>", nullptr},
      {"/Root/Item<ID=2>/Nope", nullptr},
      {"/Root/item", nullptr},
      {"/Other/Item", nullptr},
      {"Item<ID=3>", "3"},  // relative to the root when no current node is set
      {"/Root//Item", nullptr},
      {"/Root/Item<ID=2", nullptr},
      {"/Root/Item<ID=2>x", nullptr},
      {"/Root/Item<>", nullptr},
      {"/Root/Item<=2>", nullptr},
      {"/Root/Item<ID=2&>", nullptr},
      {"/Root/It em", nullptr},
  };
  for (const auto& c : cases) {
    // mymxmlGetNode only looks the path up. Missing paths return null and create nothing.
    mxml_node_t* n = mymxmlGetNode(d.get(), c.path);
    if (c.expect_id == nullptr) {
      EXPECT_EQ(n, nullptr) << c.path;
    } else {
      ASSERT_NE(n, nullptr) << c.path;
      // When several elements match, the first in document order wins. For example, /Root/Item
      // finds ID 1.
      EXPECT_STREQ(mymxmlGetNodeAttributeValue(n, "ID", nullptr), c.expect_id) << c.path;
    }
  }
  EXPECT_STREQ(mxmlGetElement(mymxmlGetNode(d.get(), "/Root")), "Root");
  EXPECT_STREQ(mxmlGetElement(mymxmlGetNode(d.get(), "/")), "Root");
  // Both "/" and the empty path resolve to the root element.
  EXPECT_STREQ(mxmlGetElement(mymxmlGetNode(d.get(), "")), "Root");
}

TEST(MymxmlPath, CreationSetsPredicateAttributes) {
  DocPtr d(mymxmlNew(nullptr));
  ASSERT_NE(d.get(), nullptr);
  EXPECT_EQ(d.get()->root, nullptr);
  // No root exists yet, so save returns null and the helper shows "<null>".
  EXPECT_EQ(save(d.get()), "<null>");  // an empty handle saves to null
  mymxmlSetAttributeValue(d.get(), "/Root/Item<ID=1>", "V", "a");
  mymxmlSetAttributeValue(d.get(), "/Root/Item<ID=2>", "V", "b");
  // The third call finds the existing Item with ID=1 and overwrites its V, so no third Item is
  // added. The predicate's ID is set when an element is created, so it is written before V.
  mymxmlSetAttributeValue(d.get(), "/Root/Item<ID=1>", "V", "c");
  EXPECT_EQ(save(d.get()), "<Root><Item ID=\"1\" V=\"c\" /><Item ID=\"2\" V=\"b\" /></Root>\n");
}

TEST(MymxmlPath, CreatingUnderTextDropsTheText) {
  DocPtr d(mymxmlLoadString("<Root>some words here</Root>"));
  ASSERT_NE(d.get(), nullptr);
  // With a last argument of 1, mymxmlFindNode creates the missing Sub. Doing so removes Root's
  // text, as the saved output shows.
  ASSERT_NE(mymxmlFindNode(d.get(), "/Root/Sub", 1), nullptr);
  EXPECT_EQ(save(d.get()), "<Root><Sub /></Root>\n");
}

TEST(MymxmlPath, RelativePathsStartAtTheCurrentNode) {
  DocPtr d(mymxmlLoadString("<M><C><Res Idx=\"0\"><Param Value=\"v\"/></Res></C></M>"));
  // sub is a plain handle that is never passed to mymxmlDelete. The tree still belongs to d, which
  // frees it.
  mymxmlDoc sub;
  mymxmlInitWithNode(&sub, mymxmlGetNode(d.get(), "/M/C/Res"));
  EXPECT_STREQ(mymxmlGetAttributeValue(&sub, "Param", "Value", nullptr), "v");
  // The wrapped node is the top element for absolute paths.
  EXPECT_STREQ(mymxmlGetAttributeValue(&sub, "/Res/Param", "Value", nullptr), "v");
  // The wrapped Res is the top element, so nothing above it can be reached.
  EXPECT_EQ(mymxmlGetNode(&sub, "/M"), nullptr);
  // Saving the handle writes only Res's subtree, without a declaration.
  EXPECT_EQ(save(&sub), "<Res Idx=\"0\"><Param Value=\"v\" /></Res>\n");
  // The new node is created inside the shared tree, so d's saved text shows it.
  mymxmlSetAttributeValue(&sub, "Extra", "n", "1");
  EXPECT_EQ(save(d.get()), "<M><C><Res Idx=\"0\"><Param Value=\"v\" /><Extra n=\"1\" /></Res></C></M>\n");
}

TEST(MymxmlPath, LimitsAreRefused) {
  DocPtr d(mymxmlNew("1.0"));
  const std::string name255(255, 'n'), name256(256, 'n');
  EXPECT_NE(mymxmlSetAttributeValue(d.get(), ("/" + name255).c_str(), "a", "1"), nullptr);
  // A 255-character element name is accepted, and 256 characters are refused.
  EXPECT_EQ(mymxmlSetAttributeValue(d.get(), ("/" + name256).c_str(), "a", "1"), nullptr);

  // A path of exactly 1023 characters is accepted, one more is not.
  std::string path = "/" + name255;
  while (path.size() + 1 + 255 <= 1023) path += "/" + name255;
  // Each "/" plus a 255-character segment adds 256 characters. The loop stops at 768 because 1024
  // would be too long, and this line adds "/" and 254 'k' to reach exactly 1023.
  path += "/" + std::string(1023 - path.size() - 1, 'k');
  ASSERT_EQ(path.size(), 1023u);
  EXPECT_NE(mymxmlFindNode(d.get(), path.c_str(), 1), nullptr);
  EXPECT_EQ(mymxmlFindNode(d.get(), (path + "k").c_str(), 1), nullptr);

  const std::string v250(250, 'v');
  EXPECT_NE(mymxmlFindNode(d.get(), ("/" + name255 + "/I<a=" + v250 + ">").c_str(), 1), nullptr);
  // A 250-character predicate value is accepted, and a 255-character one is refused.
  EXPECT_EQ(mymxmlFindNode(d.get(), ("/" + name255 + "/I<a=" + v250 + "vvvvv>").c_str(), 1), nullptr);

  // Names that would break out of a tag are refused, as element and as attribute names.
  for (const char* bad : {"/X Y=\"1\"", "/X\"", "/X>", "/X&", "/X=1", "/!--", "/?xml", "/X\t"})
    EXPECT_EQ(mymxmlFindNode(d.get(), bad, 1), nullptr) << bad;
  // An attribute name containing =, quotes or a space is refused, so the setter returns null.
  EXPECT_EQ(mymxmlSetAttributeValue(d.get(), "/Ok", "a=\"1\" b", "1"), nullptr);
  // A space in a predicate's attribute name is also refused.
  EXPECT_EQ(mymxmlFindNode(d.get(), "/Ok/I<a b=1>", 1), nullptr);
  EXPECT_EQ(mymxmlFindNode(d.get(), nullptr, 1), nullptr);
  // A null path or a null document gives null rather than a node.
  EXPECT_EQ(mymxmlFindNode(nullptr, "/M", 1), nullptr);
}

TEST(MymxmlPath, AddDetachAttach) {
  DocPtr d(mymxmlNew("1.0"));
  mymxmlAddNodeWithAttr(d.get(), "/M/OSets/Res", "OID", "1");
  // Each call appends another Res, even when one with the same path already exists.
  mymxmlAddNodeWithAttr(d.get(), "/M/OSets/Res", "OID", "2");
  EXPECT_EQ(mymxmlAddNodeWithAttr(d.get(), "/Second", "a", "b"), nullptr);
  EXPECT_EQ(save(d.get()), std::string(kDecl) + "<M><OSets><Res OID=\"1\" /><Res OID=\"2\" /></OSets></M>\n");

  mxml_node_t* res = mymxmlDetachNode(d.get(), "/M/OSets/Res<OID=2>");
  ASSERT_NE(res, nullptr);
  // The detached node has no parent, and the caller holds it until it is attached again.
  EXPECT_EQ(mxmlGetParent(res), nullptr);
  EXPECT_EQ(save(d.get()), std::string(kDecl) + "<M><OSets><Res OID=\"1\" /></OSets></M>\n");
  // A result of 0 means success, and the missing Back is created to hold the node.
  ASSERT_EQ(mymxmlAttachNode(d.get(), "/M/Back", res), 0);
  EXPECT_EQ(save(d.get()),
            std::string(kDecl) + "<M><OSets><Res OID=\"1\" /></OSets><Back><Res OID=\"2\" /></Back></M>\n");
  // A node cannot be attached below itself.
  EXPECT_EQ(mymxmlAttachNode(d.get(), "/M/Back/Res/Deeper", res), -1);

  // Detaching the root leaves an empty handle that takes the next attached node as root.
  DocPtr bare(mymxmlLoadString("<Top><A/></Top>"));
  mxml_node_t* top = mymxmlDetachNode(bare.get(), "/Top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(bare.get()->root, nullptr);
  EXPECT_EQ(save(bare.get()), "<null>");
  // On an empty handle the path is not used, and the attached node becomes the root.
  ASSERT_EQ(mymxmlAttachNode(bare.get(), "/ignored", top), 0);
  EXPECT_EQ(save(bare.get()), "<Top><A /></Top>\n");
}

TEST(MymxmlPath, NodeWalk) {
  DocPtr d(mymxmlLoadString("<M> text <A/> more <B/><!-- c --></M>"));
  mxml_node_t* m = mymxmlGetNode(d.get(), "/M");
  // mymxmlFirstSubNode and mymxmlNextNode pass over text and comment nodes, so " text " and " more
  // " are skipped and only the elements A and B are returned.
  mxml_node_t* a = mymxmlFirstSubNode(m);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(mxmlGetElement(a), "A");
  mxml_node_t* b = mymxmlNextNode(a);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(mxmlGetElement(b), "B");
  // A has no children, so there is no first child element.
  EXPECT_EQ(mymxmlFirstSubNode(a), nullptr);
  EXPECT_EQ(mymxmlFirstSubNode(nullptr), nullptr);
}

}  // namespace
