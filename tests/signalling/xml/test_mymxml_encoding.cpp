// gb2312 documents keep their bytes; UTF-8 documents are read as UTF-8; threads do not mix.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mymxml_test_util.h"

namespace {

// Returns the 128 bytes 0x80 through 0xFF in order. 0x80 on its own is a UTF-8 continuation byte,
// so this run is never valid UTF-8 and only byte-for-byte handling can give it back unchanged.
std::string all_high_bytes() {
  std::string s;
  for (int c = 0x80; c <= 0xFF; ++c) s += static_cast<char>(c);
  return s;
}

TEST(MymxmlEncoding, Gb2312DocumentSurvivesByteForByte) {
  const std::string high = all_high_bytes();
  // All three spellings of the declared name load as gb2312. Compare this with
  // mymxmlNewWithEncoding below, which accepts only the lower-case spelling.
  for (const char* enc : {"gb2312", "GB2312", "Gb2312"}) {
    const std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + enc + "\"?>" + "<M N=\"" + high +
                             "\"><\xD6\xD0 \xB9\xFA=\"\xCE\xC4\">" + high + " \xB0\xA1</\xD6\xD0></M>\n";
    DocPtr d(mymxmlLoadString(text.c_str()));
    ASSERT_NE(d.get(), nullptr) << enc;
    // The saved text must match the input exactly, including the single trailing newline that the
    // saver writes after the root.
    EXPECT_EQ(save(d.get()), text) << enc;
    // Readers get the document's own bytes, not a UTF-8 conversion.
    EXPECT_EQ(std::string(mymxmlGetAttributeValue(d.get(), "/M", "N", "")), high);
    // Both the element path and the attribute name here are made of high bytes, so path matching
    // also has to compare raw bytes.
    EXPECT_STREQ(mymxmlGetAttributeValue(d.get(), "/M/\xD6\xD0", "\xB9\xFA", nullptr), "\xCE\xC4");
    EXPECT_EQ(take(mymxmlGetNodeText(mymxmlGetNode(d.get(), "/M/\xD6\xD0"))), high + " \xB0\xA1");
  }
}

TEST(MymxmlEncoding, Gb2312WritesAndFragmentsKeepBytes) {
  DocPtr d(mymxmlNewWithEncoding("1.0", "gb2312"));
  mymxmlSetAttributeValue(d.get(), "/M/C", "Name", "\xC3\x80\xB0\xA1");
  // mymxmlSetValue parses the markup into a child element, and the attribute's high bytes are
  // written back unchanged.
  mymxmlSetValue(d.get(), "/M/C/Res", "<Param Value=\"\xD6\xD0\xCE\xC4\"/>");
  mymxmlInsertPathValue(d.get(), "/M/C/Title", "\xB1\xEA\xCC\xE2");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"gb2312\"?><M><C Name=\"\xC3\x80\xB0\xA1\"><Res><Param "
      "Value=\"\xD6\xD0\xCE\xC4\" /></Res><Title>\xB1\xEA\xCC\xE2</Title></C></M>\n";
  EXPECT_EQ(save(d.get()), expected);
  DocPtr back(mymxmlLoadString(expected.c_str()));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(save(back.get()), expected);
  EXPECT_STREQ(mymxmlGetAttributeValue(back.get(), "/M/C", "Name", nullptr), "\xC3\x80\xB0\xA1");

  // Only the exact lower-case word selects gb2312 for a new document.
  DocPtr other(mymxmlNewWithEncoding("1.0", "GB2312"));
  mymxmlSetAttributeValue(other.get(), "/M", "A", "1");
  // The upper-case name falls back to a utf-8 declaration, so the spelling that was passed is not
  // kept.
  EXPECT_EQ(save(other.get()), "<?xml version=\"1.0\" encoding=\"utf-8\"?><M A=\"1\" />\n");
}

TEST(MymxmlEncoding, Utf8DocumentsAreDecodedAsUtf8) {
  const std::string gb_name = "<?xml version=\"1.0\" encoding=\"utf-8\"?><M N=\"\xD6\xD0\xCE\xC4\"/>";
  // The loader returns null itself, so nothing here needs freeing.
  EXPECT_EQ(mymxmlLoadString(gb_name.c_str()), nullptr);  // not valid UTF-8
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?><M N=\"\xE4\xB8\xAD\xC3\xA9\">\xE6\x96\x87</M>\n";
  DocPtr d(mymxmlLoadString(utf8.c_str()));
  ASSERT_NE(d.get(), nullptr);
  EXPECT_EQ(save(d.get()), utf8);
  EXPECT_STREQ(mymxmlGetAttributeValue(d.get(), "/M", "N", nullptr), "\xE4\xB8\xAD\xC3\xA9");
  // Without a declaration the text is UTF-8 too.
  EXPECT_EQ(mymxmlLoadString("<M N=\"\xB0\xA1\"/>"), nullptr);
}

TEST(MymxmlEncoding, DocumentsOnSeveralThreads) {
  const std::string high = all_high_bytes();
  const std::string gb = "<?xml version=\"1.0\" encoding=\"gb2312\"?><M N=\"" + high + "\">" + high + "</M>\n";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?><M N=\"\xC3\xA9\">" + std::string(300, 'w') +
                           " " + std::string(300, 'x') + "</M>\n";
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read only after every join, so no lock
  // is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd-numbered threads parse gb2312 and even-numbered ones parse UTF-8, so both decoders run
      // at the same time.
      const std::string& text = (t % 2) ? gb : utf8;
      for (int i = 0; i < 300; ++i) {
        mymxmlDoc* d = mymxmlLoadString(text.c_str());
        if (d == nullptr || save(d) != text) ++failures[t];
        // This runs even when d is null after a failed load, as the test expects mymxmlDelete to
        // accept that.
        mymxmlDelete(d);
        // Parse errors on other threads must not disturb anything here.
        mymxmlDoc* bad = mymxmlLoadString("<M><N></M>");
        // The mismatched closing tag must fail on every pass. A non-null result counts as a
        // failure for this thread.
        if (bad) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // The streamed index names the thread that failed.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
