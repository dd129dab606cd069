// The envelope: requests as written, responses as read, and the codes a caller sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "mymxml/mymxml.h"
#include "nkmsg/platform_message.h"

namespace {

// XML declaration that ComposeRequest writes before the envelope, with no line break after it;
// every expected request below is kDecl followed by the element text.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Turns a malloc'd string returned by the library into a std::string and frees it, so no
// expectation holds a buffer; a null result becomes the marker "<null>", which the response table
// compares against when no text is expected.
std::string take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

// Guards g_log, so lines from calls to capture made at the same time do not race on the vector.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture(const char* line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(line);
}

class Envelope : public ::testing::Test {
 protected:
  // Clears lines left by an earlier test before installing the sink, so each test sees only its
  // own log; TearDown removes the sink so later calls do not write into g_log.
  void SetUp() override {
    g_log.clear();
    NkMsg_SetLogSink(capture);
  }
  void TearDown() override { NkMsg_SetLogSink(nullptr); }
};

// C carries Type, then Lang only when given, then EPID; Res carries Type, Idx, OptID, and Stream
// only when it is not -1. This call passes -1, so Stream is absent and Res closes itself because
// there is no content or value.
TEST_F(Envelope, ComposeWritesAttributesInOrder) {
  EXPECT_EQ(take(ComposeRequest("G", "EP1", nullptr, "IV", 2, -1, "F_IV_Encoder", nullptr, nullptr)),
            kDecl +
                "<M Type=\"ComReq\"><C Type=\"G\" EPID=\"EP1\"><Res Type=\"IV\" Idx=\"2\" "
                "OptID=\"F_IV_Encoder\" /></C></M>\n");
  // Stream 0 is written because only -1 suppresses it; the value becomes a Param Value attribute
  // with < and " escaped as &lt; and &quot;.
  EXPECT_EQ(take(ComposeRequest("S", "EP1", "en", "ST", 0, 0, "F_ST_Name", nullptr, "a<b\"c")),
            kDecl +
                "<M Type=\"ComReq\"><C Type=\"S\" Lang=\"en\" EPID=\"EP1\"><Res Type=\"ST\" Idx=\"0\" "
                "OptID=\"F_ST_Name\" Stream=\"0\"><Param Value=\"a&lt;b&quot;c\" /></Res></C></M>\n");
  // A successful composition writes nothing to the log.
  EXPECT_TRUE(g_log.empty());
}

TEST_F(Envelope, ComposeContentIsFragmentOrText) {
  // Content that starts with '<' is parsed and written back as elements, so "<Param Value=\"7\"/>"
  // comes out as "<Param Value=\"7\" />"; content that does not is placed as text inside Res, as
  // the next call shows.
  EXPECT_EQ(take(ComposeRequest("S", "E", nullptr, "IV", 0, -1, "F_IV_Encoder", "<Param Value=\"7\"/>", nullptr)),
            kDecl +
                "<M Type=\"ComReq\"><C Type=\"S\" EPID=\"E\"><Res Type=\"IV\" Idx=\"0\" "
                "OptID=\"F_IV_Encoder\"><Param Value=\"7\" /></Res></C></M>\n");
  EXPECT_EQ(take(ComposeRequest("C", "E", nullptr, "ST", 0, -1, "C_X", "abc", nullptr)),
            kDecl +
                "<M Type=\"ComReq\"><C Type=\"C\" EPID=\"E\"><Res Type=\"ST\" Idx=\"0\" "
                "OptID=\"C_X\">abc</Res></C></M>\n");
  // A value after a Param fragment lands on that Param.
  EXPECT_EQ(take(ComposeRequest("S", "E", nullptr, "ST", 0, -1, "F", "<Param A=\"1\"/>", "v")),
            kDecl +
                "<M Type=\"ComReq\"><C Type=\"S\" EPID=\"E\"><Res Type=\"ST\" Idx=\"0\" "
                "OptID=\"F\"><Param A=\"1\" Value=\"v\" /></Res></C></M>\n");
  // A fragment that does not parse makes no request (it would go out with an empty Res).
  for (const char* bad : {"<Param A=\"1\"", "< ", "<Param></Other>"}) {
    // Cleared for each input, so the expected single line belongs to that fragment: an unclosed
    // tag, '<' followed by a space, and a mismatched end tag.
    g_log.clear();
    EXPECT_EQ(ComposeRequest("S", "E", nullptr, "ST", 0, -1, "F", bad, nullptr), nullptr) << bad;
    EXPECT_EQ(g_log, std::vector<std::string>{"NKA ComposeRequest content is not an XML fragment.\r\n"}) << bad;
  }
}

// One ParseResponse call: want_value and want_param choose what text comes back, and error is the
// code expected through the out pointer.
struct ResponseCase {
  const char* what;
  const char* text;
  int want_value;
  int want_param;
  int error;
  const char* result;  // null: no text expected
  const char* log;     // null: nothing logged
};

TEST_F(Envelope, ParseResponseCodesAndResults) {
  const ResponseCase cases[] = {
      {"no codes at all is success", "<M><C><Res/></C></M>", 0, 0, 0, nullptr, nullptr},
      {"codes zero, value wanted",
       "<M Type=\"ComRsp\"><C SPError=\"0\"><Res Error=\"0\"><Param Value=\"42\"/></Res></C></M>", 1, 0, 0, "42",
       nullptr},
      {"SPError wins over Error 0", "<M><C SPError=\"12\"><Res Error=\"0\"><Param Value=\"1\"/></Res></C></M>", 1, 0,
       12, nullptr, "ParseResponse SPError: 12.\r\n"},
      {"negative SPError", "<M><C SPError=\"-3\"/></M>", 0, 0, -3, nullptr, "ParseResponse SPError: -3.\r\n"},
      {"Error of the first Res", "<M><C SPError=\"0\"><Res Error=\"5\"/><Res Error=\"0\"/></C></M>", 1, 0, 5, nullptr,
       "ParseResponse Error: 5.\r\n"},
      {"only the first Res counts", "<M><C><Res/><Res Error=\"5\"/></C></M>", 0, 0, 0, nullptr, nullptr},
      {"non-numeric codes count as missing",
       "<M><C SPError=\"x1\"><Res Error=\"2x\"><Param Value=\"v\"/></Res></C></M>", 1, 0, 0, "v", nullptr},
      {"out-of-range code counts as missing", "<M><C SPError=\"99999999999\"/></M>", 0, 0, 0, nullptr, nullptr},
      {"value missing", "<M><C><Res><Param/></Res></C></M>", 1, 0, -1, nullptr,
       "ParseResponse mymxmlGetAttributeValue Value is null.\r\n"},
      {"param wanted", "<M><C><Res><Param IP=\"1.2.3.4\" Port=\"9000\" Token=\"t\"><X/></Param></Res></C></M>", 0, 1, 0,
       "<Param IP=\"1.2.3.4\" Port=\"9000\" Token=\"t\"><X /></Param>\n", nullptr},
      {"param missing", "<M><C><Res/></C></M>", 0, 1, -1, nullptr,
       "ParseResponse mymxmlGetAttributeValue no Praram tag.\r\n"},
      {"value wins over param", "<M><C><Res><Param Value=\"v\"/></Res></C></M>", 1, 1, 0, "v", nullptr},
      {"not XML", "<M><C></M>", 1, 0, -1, nullptr, "ParseResponse mymxmlLoadString failed.\r\n"},
      {"root is not M", "<X><C SPError=\"7\"/></X>", 1, 0, -1, nullptr,
       "ParseResponse mymxmlGetAttributeValue Value is null.\r\n"},
  };
  // Precedence shown by the table: a nonzero SPError wins, then the Error of the first Res, then a
  // missing Value or Param gives -1; codes that do not parse as int count as absent.
  for (const auto& c : cases) {
    g_log.clear();
    // 999 is not a code any case expects, so a call that never writes the out value fails the
    // check.
    int error = 999;
    std::string got = take(ParseResponse(c.text, c.want_value, c.want_param, &error));
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(got, c.result ? c.result : "<null>") << c.what;
    // A case with a log line must produce exactly one line, so an extra line is caught as well as
    // a wrong one.
    if (c.log) {
      ASSERT_EQ(g_log.size(), 1u) << c.what;
      EXPECT_EQ(g_log[0], c.log) << c.what;
    } else {
      EXPECT_TRUE(g_log.empty()) << c.what;
    }
  }
  // Null text yields null and -1; the last call shows a null out pointer is accepted and the value
  // is still returned.
  int error = 0;
  EXPECT_EQ(ParseResponse(nullptr, 1, 0, &error), nullptr);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(take(ParseResponse("<M><C><Res><Param Value=\"v\"/></Res></C></M>", 1, 0, nullptr)), "v");
}

TEST_F(Envelope, RoundTripThroughAResponder) {
  // Idx 1, Stream 0 and Lang "en" give a request carrying every optional attribute.
  char* request = ComposeRequest("G", "EP", "en", "IV", 1, 0, "F_IV_Encoder", nullptr, nullptr);
  ASSERT_NE(request, nullptr);
  // The responder returns the request with Type changed and the codes and value added.
  mymxmlDoc* doc = mymxmlLoadString(request);
  // The request is freed as soon as it is loaded; the rest of the test works on doc alone.
  std::free(request);
  ASSERT_NE(doc, nullptr);
  mymxmlSetAttributeValue(doc, "/M", "Type", "ComRsp");
  mymxmlSetAttributeValue(doc, "/M/C", "SPError", "0");
  mymxmlSetAttributeValue(doc, "/M/C/Res", "Error", "0");
  // The bare & checks that saving escapes it and that ParseResponse hands it back unescaped.
  mymxmlSetAttributeValue(doc, "/M/C/Res/Param", "Value", "H.264 & more");
  char* response = mymxmlSaveAllocString(doc);
  mymxmlDelete(doc);
  // -5 differs from the expected 0, so the check shows the code was written.
  int error = -5;
  EXPECT_EQ(take(ParseResponse(response, 1, 0, &error)), "H.264 & more");
  EXPECT_EQ(error, 0);
  std::free(response);
}

}  // namespace
