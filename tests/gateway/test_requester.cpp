// Who asks, from the marks a browser puts on what a page sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/requester.h"

namespace {

struct Case {
  const char* what;
  std::optional<std::string_view> origin, fetch_site, host;
  const char* key;
};

TEST(RequesterKey, FromTheBrowsersMarks) {
  const std::optional<std::string_view> none;
  const Case cases[] = {
      {"an origin, as sent", "http://user.example:8080", "cross-site", "127.0.0.1:9585", "http://user.example:8080"},
      {"an origin in capitals", "HTTPS://Hostile.Example", "cross-site", none, "https://hostile.example"},
      {"an origin with blanks around", " http://a.example\t", none, none, "http://a.example"},
      {"an origin without Sec-Fetch-Site", "http://old.example", none, none, "http://old.example"},
      {"every opaque origin together", "null", "cross-site", none, "null"},
      {"an empty origin is none", "", "cross-site", none, "cross-site"},
      {"a load without CORS", none, "cross-site", "127.0.0.1:9585", "cross-site"},
      {"a mark this gateway does not know", none, "cross-galaxy", none, "cross-site"},
      {"a load of the gateway's own site", none, "same-site", none, "same-site"},
      {"a page of the gateway's own origin", none, "same-origin", "127.0.0.1:9585", "http://127.0.0.1:9585"},
      {"... named as its Origin names it", none, "Same-Origin", "LocalHost:9585", "http://localhost:9585"},
      {"the user's own navigation", none, "none", "127.0.0.1:9585", ""},
      {"a local program", none, none, "127.0.0.1:9585", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gw::requester_key(c.origin, c.fetch_site, c.host), c.key) << c.what;
  }
  // No origin a page can send stands for one of the groups but "null", which is one.
  EXPECT_NE(gw::requester_key("http://cross-site", none, none), "cross-site");
}

}  // namespace
