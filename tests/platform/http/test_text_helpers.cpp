/*
 * Table and spot checks of the kit's text helpers: parsing a listen URL into host and port,
 * percent decoding, reason phrases and content types by file extension.
 */
#include "text_helpers.h"

#include <gtest/gtest.h>

namespace httpkit::detail {
namespace {

TEST(HttpkitText, ListenUrlTable) {
  struct Case {
    std::string_view url;
    bool ok;
    std::string_view host;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9585", true, "127.0.0.1", 9585},
      {"http://0.0.0.0:0", true, "0.0.0.0", 0},
      {"http://localhost:80", true, "127.0.0.1", 80},
      {"http://[::1]:65535", true, "::1", 65535},
      {"http://127.0.0.1:65536", false, "", 0},
      {"http://127.0.0.1:-1", false, "", 0},
      {"http://127.0.0.1:", false, "", 0},
      {"http://127.0.0.1", false, "", 0},
      {"http://:80", false, "", 0},
      {"ftp://127.0.0.1:80", false, "", 0},
      {"127.0.0.1:80", false, "", 0},
      {"http://127.0.0.1:8x", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_listen_url(c.url);
    // ASSERT stops the test here, so got is only dereferenced when it holds a value.
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(got->host, c.host) << c.url;
      EXPECT_EQ(got->port, c.port) << c.url;
    }
  }
}

TEST(HttpkitText, PercentDecoding) {
  // Hex digits match in either case and %00 stays in the result; the length 8 is given because a
  // literal would end at the NUL.
  EXPECT_EQ(percent_decode("/a%2e%2E/%5c%00x").value(), std::string("/a../\\\0x", 8));
  EXPECT_EQ(percent_decode("/plain+text").value(), "/plain+text");
  EXPECT_FALSE(percent_decode("/bad%2"));
  EXPECT_FALSE(percent_decode("/bad%zz"));
}

TEST(HttpkitText, ReasonPhrasesAndContentTypes) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  // The extension matches regardless of case, and a dot in a directory name does not count as one.
  EXPECT_EQ(content_type_for("/x/index.HTML"), "text/html");
  EXPECT_EQ(content_type_for("/x/app.js"), "application/javascript");
  EXPECT_EQ(content_type_for("/x/pic.jpg"), "image/jpeg");
  EXPECT_EQ(content_type_for("/x.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace httpkit::detail
