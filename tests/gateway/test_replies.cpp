#include <gtest/gtest.h>

#include <string>

#include "api/replies.h"

namespace gw {
namespace {

TEST(Replies, FixedBodiesAndErrorForms) {
  EXPECT_EQ("{\"errcode\": -1102,\"msg\": \"err\"}", refused_body(-1102));
  EXPECT_EQ("{\"errcode\":\"-1\",\"msg\": \"failed\"}", late_error_body(-1));
  EXPECT_EQ(224u, std::string(kHeaderBlock).size());
  EXPECT_EQ(268u, std::string(kFlvHead).size());
}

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
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "cb('a\\u2028b\\u2029')"},
      {"\xe2\x80\xa0 \xc3\xa9", "cb('\xe2\x80\xa0 \xc3\xa9')"},  // other UTF-8 stays
  };
  for (const Case& c : cases) EXPECT_EQ(c.wrapped, jsonp_wrap("cb", c.body)) << c.body;
  EXPECT_EQ("plain", jsonp_wrap("", "plain"));
  EXPECT_EQ("f('{\"playID\":\"ab\"}')", jsonp_printf("f", "{\"playID\":\"%s\"}", "ab"));
  std::string big(2000, 'x');
  EXPECT_EQ(1023u, jsonp_printf("", "%s", big.c_str()).size());
}

}  // namespace
}  // namespace gw
