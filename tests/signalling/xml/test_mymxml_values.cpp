// Values: fragments versus text, insertion, formatted attributes and the node forms.
#include <gtest/gtest.h>

#include <string>

#include "mymxml_test_util.h"

namespace {

TEST(MymxmlValue, SetValueParsesMarkupOrStoresText) {
  DocPtr d(mymxmlLoadString("<M><Res><Old/>old text</Res></M>"));
  mymxmlSetValue(d.get(), "/M/Res", "<Param Value=\"1\"/><Attr A=\"2\"/>");
  // The old children, both the Old element and the text, are removed before the parsed fragment
  // goes in.
  EXPECT_EQ(save(d.get()), "<M><Res><Param Value=\"1\" /><Attr A=\"2\" /></Res></M>\n");
  mymxmlSetValue(d.get(), "/M/Res", "abc & <def>");
  // This value is stored as text, and &, < and > are escaped when saved.
  EXPECT_EQ(save(d.get()), "<M><Res>abc &amp; &lt;def&gt;</Res></M>\n");
  mymxmlSetValue(d.get(), "/M/Res", nullptr);
  // A null value only clears the children.
  EXPECT_EQ(save(d.get()), "<M><Res /></M>\n");
  // A fragment that does not parse leaves the element empty.
  mymxmlSetValue(d.get(), "/M/Res", "<Broken>");
  EXPECT_EQ(save(d.get()), "<M><Res /></M>\n");
}

TEST(MymxmlValue, TextSetterNeverParses) {
  DocPtr d(mymxmlNew(nullptr));
  const char* outside = "<Param Value=\"x\"/>&amp;";
  // The string is stored exactly as given, so its &amp; becomes &amp;amp; on save and loading the
  // saved text gives back the original.
  mymxmlSetTextValue(d.get(), "/M/Name", outside);
  const std::string text = save(d.get());
  EXPECT_EQ(text, "<M><Name>&lt;Param Value=&quot;x&quot;/&gt;&amp;amp;</Name></M>\n");
  DocPtr back(mymxmlLoadString(text.c_str()));
  EXPECT_EQ(take(mymxmlGetNodeText(mymxmlGetNode(back.get(), "/M/Name"))), outside);
}

TEST(MymxmlValue, InsertKeepsWhatIsThere) {
  DocPtr d(mymxmlLoadString("<M><Res><A/></Res></M>"));
  // Inserting markup appends it after A and returns the fragment's first node.
  mxml_node_t* frag = mymxmlInsertValue(d.get(), "/M/Res", "<B x=\"1\"/>");
  ASSERT_NE(frag, nullptr);
  EXPECT_STREQ(mxmlGetElement(frag), "B");
  mxml_node_t* res = mymxmlInsertValue(d.get(), "/M/Res", "tail");
  // Inserting text returns the target element itself.
  EXPECT_EQ(res, mymxmlGetNode(d.get(), "/M/Res"));
  // A fragment that fails to parse returns null and adds nothing, as the save below shows.
  EXPECT_EQ(mymxmlInsertValue(d.get(), "/M/Res", "<bad></worse>"), nullptr);
  EXPECT_EQ(save(d.get()), "<M><Res><A /><B x=\"1\" />tail</Res></M>\n");
}

TEST(MymxmlValue, InsertPathValue) {
  DocPtr d(mymxmlLoadString("<Param />"));
  ASSERT_NE(d.get(), nullptr);
  mxml_node_t* name = mymxmlInsertPathValue(d.get(), "/Param/Name", "abc");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(mxmlGetElement(name), "Name");
  // Each call appends a new Name element rather than overwriting the first one. The quotes in the
  // text are escaped to &quot;.
  mymxmlInsertPathValue(d.get(), "/Param/Name", "x<y & \"z\"");
  mymxmlInsertPathValue(d.get(), "/Param/Frag", "<Q a=\"1\"/>");
  EXPECT_EQ(save(d.get()),
            "<Param><Name>abc</Name><Name>x&lt;y &amp; &quot;z&quot;</Name><Frag><Q a=\"1\" /></Frag></Param>\n");
  // A single segment with no slash is refused on a handle around a whole document.
  EXPECT_EQ(mymxmlInsertPathValue(d.get(), "NoSlash", "v"), nullptr);

  // The relative two-segment form on a handle around a node.
  mymxmlDoc sub;
  DocPtr holder(mymxmlLoadString("<Res><Param/></Res>"));
  mymxmlInitWithNode(&sub, mymxmlGetNode(holder.get(), "/Res"));
  ASSERT_NE(mymxmlInsertPathValue(&sub, "Param/Name", "abc"), nullptr);
  EXPECT_EQ(save(holder.get()), "<Res><Param><Name>abc</Name></Param></Res>\n");
}

TEST(MymxmlValue, NodeForms) {
  DocPtr d(mymxmlLoadString("<M><N>old<X/></N></M>"));
  mxml_node_t* n = mymxmlGetNode(d.get(), "/M/N");
  mymxmlSetNodeValue(n, "<P Value=\"1\"/>");
  EXPECT_EQ(save(d.get()), "<M><N><P Value=\"1\" /></N></M>\n");
  mymxmlSetNodeValue(n, "plain");
  EXPECT_EQ(save(d.get()), "<M><N>plain</N></M>\n");
  mymxmlSetNodeValue(n, "<a></b>");
  // As with the path form, markup that fails to parse leaves the element empty.
  EXPECT_EQ(save(d.get()), "<M><N /></M>\n");
  // An element with no text gives null, which take shows as "<null>".
  EXPECT_EQ(take(mymxmlGetNodeText(n)), "<null>");

  mymxmlSetNodeAttributeValuef(n, "Port", "%d", 9000);
  mymxmlSetNodeAttributeValue(n, "Empty", nullptr);
  mymxmlSetNodeAttributeValue(n, "Bad name", "x");
  EXPECT_STREQ(mymxmlGetNodeAttributeValue(n, "Port", nullptr), "9000");
  EXPECT_STREQ(mymxmlGetNodeAttributeValue(n, "Empty", nullptr), "");
  EXPECT_STREQ(mymxmlGetNodeAttributeValue(n, "Nope", "d"), "d");
  EXPECT_STREQ(mymxmlGetNodeAttributeValue(nullptr, "Port", "d"), "d");
  // The formatted result is escaped when saved, so the quote becomes &quot;.
  mymxmlSetAttributeValuef(d.get(), "/M/N", "Q", "%s-%u", "a\"b", 7u);
  EXPECT_EQ(save(d.get()), "<M><N Port=\"9000\" Empty=\"\" Q=\"a&quot;b-7\" /></M>\n");

  // MXML_NO_PARENT creates a detached element, which mymxmlAddNode then appends under n.
  mxml_node_t* lone = mxmlNewElement(MXML_NO_PARENT, "Lone");
  mymxmlAddNode(n, lone);
  mymxmlAddNode(lone, n);  // would make a cycle: refused
  // Lone is still under n after the refused call, and n's place in the tree is unchanged.
  EXPECT_EQ(mxmlGetParent(lone), n);
  EXPECT_EQ(save(d.get()), "<M><N Port=\"9000\" Empty=\"\" Q=\"a&quot;b-7\"><Lone /></N></M>\n");
}

TEST(MymxmlValue, TopLevelShapes) {
  // Text after the root is dropped; a declaration or instruction holds what follows it.
  mymxmlDoc* d = mymxmlLoadString("<M/>tail");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(save(d), "<M />\n");
  mymxmlDelete(d);
  d = mymxmlLoadString("<?pi x?><M/>");
  ASSERT_NE(d, nullptr);
  // A processing instruction before the root also sets the declaration flag, and /M is still found
  // after it.
  EXPECT_TRUE(d->declaration);
  EXPECT_EQ(save(d), "<?pi x?><M />\n");
  EXPECT_NE(mymxmlGetNode(d, "/M"), nullptr);
  mymxmlDelete(d);
}

TEST(MymxmlValue, LoadFailures) {
  EXPECT_EQ(mymxmlLoadString(nullptr), nullptr);
  for (const char* bad :
       {"", "<M></N>", "<M a=\"1></M>", "<A/><B/>", "<M N=\"\xB0\xA1\"/>", "<?xml version=\"1.0\"?><M><N></M>",
        "<M><!-- open", "<M>&bogus;</M>", " <M/>", "<M/>x<N/>", "<!-- c --><M/>"}) {
    mymxmlDoc* d = mymxmlLoadString(bad);
    EXPECT_EQ(d, nullptr) << bad;
    // mymxmlDelete is called here with a null result as well.
    mymxmlDelete(d);
  }
}

}  // namespace
