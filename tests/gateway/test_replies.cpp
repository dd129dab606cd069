/*
 * Checks the fixed reply texts and the JSONP helpers against texts written out by hand. The header
 * block test requires every documented line, in order, with exactly two lines added. The name
 * table fixes which callback names are accepted. The wrap table fixes how a body is escaped inside
 * single quotes.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "api/replies.h"

namespace gw {
namespace {

// The fixed texts as pages have always received them, written out here from their
// description rather than taken from the code.
const char kDocumentedHeaderBlock[] =
    "Content-Type: text/plain; charset=utf-8\r\nConnection:keep-alive\r\nAccess-Control-Allow-Headers:X-Test-Cors\r\n"
    "Access-Control-Max-Age:86400\r\nAccess-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Origin:*\r\n";
const char kDocumentedFlvHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Headers:X-Test-Cors\r\nAccess-Control-Max-Age:86400\r\nAccess-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\nExpires: -1\r\n\r\n";

// Splits on CRLF. A block ending in CRLF yields no empty last item, because the loop stops once at
// reaches the size; text after the last CRLF becomes a final item.
std::vector<std::string> lines_of(const std::string& block) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    out.push_back(block.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(Replies, FixedBodiesAndErrorForms) {
  EXPECT_EQ("{\"errcode\": -1102,\"msg\": \"err\"}", refused_body(-1102));
  EXPECT_EQ("{\"errcode\": -2147483648,\"msg\": \"err\"}", refused_body(INT_MIN));
  EXPECT_EQ("{\"errcode\": 2147483647,\"msg\": \"err\"}", refused_body(INT_MAX));
  EXPECT_EQ(refused_body(0), refused_text(0).view());
  EXPECT_EQ("{\"errcode\":\"-1\",\"msg\": \"failed\"}", late_error_body(-1));
  // The size checks guard the hand-written constants themselves, so an accidental edit to them
  // fails here rather than passing quietly.
  ASSERT_EQ(224u, std::string(kDocumentedHeaderBlock).size());
  ASSERT_EQ(268u, std::string(kDocumentedFlvHead).size());
  EXPECT_EQ(std::string(kDocumentedFlvHead), kFlvHead);
}

TEST(Replies, HeaderBlockKeepsEveryDocumentedLineAndLetsABrowserPostJson) {
  // Every documented line in its order, with only the two lines a browser's preflight
  // needs added between them.
  const std::vector<std::string> documented = lines_of(kDocumentedHeaderBlock);
  const std::vector<std::string> lines = lines_of(kHeaderBlock);
  std::vector<std::string> added;
  std::size_t next = 0;
  // A greedy in-order match: each line either is the next documented one or counts as added. next
  // reaching documented.size() means every documented line is present in order.
  for (const std::string& line : lines) {
    if (next < documented.size() && line == documented[next]) {
      ++next;
    } else {
      added.push_back(line);
    }
  }
  EXPECT_EQ(next, documented.size());
  EXPECT_EQ(added, (std::vector<std::string>{"Access-Control-Allow-Headers:Content-Type",
                                             "Access-Control-Allow-Methods:POST,GET,PUT,DELETE,OPTIONS"}));
  // The block must end with CRLF so that it can be followed directly by more headers or the blank
  // line.
  EXPECT_EQ(std::string(kHeaderBlock).substr(std::string(kHeaderBlock).size() - 2), "\r\n");
}

// Accepted names are dot-separated parts that each start with a letter, '$' or '_' and go on with
// letters, digits, '$' or '_'. They are ASCII only and at most 128 bytes long: 128 'a' pass, 129
// fail.
TEST(Replies, JsonpNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"cb", true},
      {"$", true},
      {"_a1.b_2.$c", true},
      {"jQuery1234_5678", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"1cb", false},
      {"a.", false},
      {".a", false},
      {"a..b", false},
      {"a.1b", false},
      {"alert(1)", false},
      {"a-b", false},
      {"a b", false},
      {"a;b", false},
      {"a[0]", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, is_valid_jsonp_name(c.name)) << c.name;
}

TEST(Replies, JsonpWrapEscapesTheBodyAsASingleQuotedString) {
  struct Case {
    std::string body;
    std::string wrapped;
  } cases[] = {
      {"{\"msg\":\"OK\"}", "cb('{\"msg\":\"OK\"}')"},  // nothing to escape: unchanged
      {"page not find", "cb('page not find')"},
      {"it's", "cb('it\\'s')"},
      {"a\\\"b", "cb('a\\\\\"b')"},
      {"l1\r\nl2", "cb('l1\\r\\nl2')"},
      {std::string("t\tz\x01\x7f", 5), "cb('t\\x09z\\x01\\x7f')"},
      {std::string("n\0n", 3), "cb('n\\x00n')"},
      {"</script><script>x", "cb('<\\/script><script>x')"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "cb('a\\u2028b\\u2029')"},
      {"\xe2\x80\xa0 \xc3\xa9", "cb('\xe2\x80\xa0 \xc3\xa9')"},  // other UTF-8 stays
  };
  // Quote, backslash, CR, LF, control bytes, "</" and the U+2028 and U+2029 separators are
  // escaped; other UTF-8 is left as it is.
  for (const Case& c : cases) EXPECT_EQ(c.wrapped, jsonp_wrap("cb", c.body)) << c.body;
  // With an empty callback name the body comes back unwrapped.
  EXPECT_EQ("plain", jsonp_wrap("", "plain"));
  EXPECT_EQ("f('{\"playID\":\"ab\"}')", jsonp_printf("f", "{\"playID\":\"%s\"}", "ab"));
  std::string big(2000, 'x');
  // 2000 bytes formatted with no callback come back cut to 1023 bytes.
  EXPECT_EQ(1023u, jsonp_printf("", "%s", big.c_str()).size());
}

}  // namespace
}  // namespace gw
