// Who asks, from the marks a browser puts on what a page sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/requester.h"

namespace {

// An absent optional means the header was not sent, which differs from an empty value. key is the
// expected result.
struct Case {
  const char* what;
  std::optional<std::string_view> origin, fetch_site, host, referer;
  const char* key;
};

TEST(RequesterKey, FromTheBrowsersMarks) {
  const std::optional<std::string_view> none;
  const Case cases[] = {
      {"an origin, as sent", "http://user.example:8080", "cross-site", "127.0.0.1:9585", none,
       "http://user.example:8080"},
      {"an origin in capitals", "HTTPS://Hostile.Example", "cross-site", none, none, "https://hostile.example"},
      {"an origin with blanks around", " http://a.example\t", none, none, none, "http://a.example"},
      {"an origin without Sec-Fetch-Site", "http://old.example", none, none, none, "http://old.example"},
      {"an origin over its Referer", "https://a.example", "cross-site", none, "https://b.example/",
       "https://a.example"},
      {"every opaque origin together", "null", "cross-site", none, none, "null"},
      {"an empty origin is none", "", "cross-site", none, none, "cross-site"},
      {"a load without CORS", none, "cross-site", "127.0.0.1:9585", none, "cross-site"},
      {"a mark this gateway does not know", none, "cross-galaxy", none, none, "cross-site"},
      {"a load of the gateway's own site", none, "same-site", none, none, "same-site"},
      {"a page of the gateway's own origin", none, "same-origin", "127.0.0.1:9585", none, "http://127.0.0.1:9585"},
      {"... named as its Origin names it", none, "Same-Origin", "LocalHost:9585", none, "http://localhost:9585"},
      {"the user's own navigation", none, "none", "127.0.0.1:9585", "https://a.example/", ""},
      {"a local program", none, none, "127.0.0.1:9585", none, ""},
      {"... whatever Referer it writes", none, none, none, "https://user.example/", ""},
      // A page's loads without CORS carry its own origin, or nothing, in their Referer.
      {"a load naming its page", none, "cross-site", none, "https://User.Example:8443/app/index.html?x=1#top",
       "https://user.example:8443"},
      {"... its page's origin alone", none, "cross-site", none, "https://user.example", "https://user.example"},
      {"... a page of the gateway's own site", none, "same-site", none, "http://localhost:3000/p",
       "http://localhost:3000"},
      {"... a query or fragment right after the host", none, "cross-site", none, "http://a.example?q#f",
       "http://a.example"},
      {"... credentials a browser would not send", none, "cross-site", none, "http://u:p@a.example/",
       "http://a.example"},
      {"... a Referer that is no web page", none, "cross-site", none, "file:///home/u/page.html", "cross-site"},
      {"... one without a host", none, "cross-site", none, "https:///path", "cross-site"},
      {"... one that is no URL", none, "same-site", none, "about:blank", "same-site"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gw::requester_key(c.origin, c.fetch_site, c.host, c.referer), c.key) << c.what;
  }
  // No origin a page can send stands for one of the groups but "null", which is one.
  EXPECT_NE(gw::requester_key("http://cross-site", none, none, none), "cross-site");
}

}  // namespace
