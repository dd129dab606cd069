// Who may use the microphone: a local program always, a page only when microphone_origins
// names the origin its browser put in the Origin header, or holds "*".
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/microphone_origins.h"
#include "http/caller.h"
#include "text/compare.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class HeaderRequest final : public httpkit::Request {
 public:
  explicit HeaderRequest(Headers headers) : headers_(std::move(headers)) {}
  std::string_view method() const override { return "GET"; }
  std::string_view uri() const override { return "/zenoth/audio/startTalk2"; }
  std::string_view query() const override { return {}; }
  std::string_view body() const override { return {}; }
  std::optional<std::string_view> header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (text::iequals(n, name)) return v;
    }
    return std::nullopt;
  }

 private:
  Headers headers_;
};

TEST(MicrophoneOrigins, LocalProgramsAndTheListedPagesOnly) {
  const char* platform = "https://platform.example:8443, http://other.example";
  const struct {
    const char* what;
    const char* setting;
    Headers headers;
    bool allowed;
  } cases[] = {
      {"a local program, nobody listed", "", {{"Host", "127.0.0.1:9585"}}, true},
      {"a local program, pages listed", platform, {}, true},
      {"a page, nobody listed", "", {{"Origin", "https://platform.example:8443"}}, false},
      {"a listed page", platform, {{"Origin", "https://platform.example:8443"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"the second listed page", platform, {{"Origin", "http://other.example"}}, true},
      {"a listed page whose browser writes capitals", platform, {{"Origin", "HTTPS://Platform.Example:8443"}}, true},
      {"an entry written in capitals", "HTTPS://PLATFORM.EXAMPLE:8443", {{"Origin", "https://platform.example:8443"}},
       true},
      {"blanks and empty entries", " , https://platform.example:8443 ,, ", {{"Origin", "https://platform.example:8443"}},
       true},
      {"another port of a listed host", platform, {{"Origin", "https://platform.example"}}, false},
      {"another scheme of a listed host", platform, {{"Origin", "http://platform.example:8443"}}, false},
      {"a host that only begins like a listed one", platform, {{"Origin", "https://platform.example:8443.evil.example"}},
       false},
      {"an opaque origin", platform, {{"Origin", "null"}}, false},
      {"a load without CORS", platform, {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"a load of the gateway's own origin", "http://127.0.0.1:9585",
       {{"Sec-Fetch-Site", "same-origin"}, {"Host", "127.0.0.1:9585"}}, false},
      {"the gateway's own page with its Origin", "http://127.0.0.1:9585", {{"Origin", "http://127.0.0.1:9585"}}, true},
      {"the user's own navigation", platform, {{"Sec-Fetch-Site", "none"}}, false},
      {"a group's name listed stands for no page", "cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"any page with *", "*", {{"Origin", "https://hostile.example"}}, true},
      {"a page without Origin with *", "*", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"* among origins", " http://a.example , * ", {{"Origin", "null"}}, true},
  };
  for (const auto& c : cases) {
    const gw::MicrophoneOrigins origins = gw::MicrophoneOrigins::parse(c.setting);
    EXPECT_EQ(origins.allows(gw::caller_of(HeaderRequest(c.headers))), c.allowed) << c.what;
  }
}

TEST(MicrophoneOrigins, TheListAsItIsApplied) {
  EXPECT_EQ(gw::MicrophoneOrigins::parse("").text(), "");
  EXPECT_EQ(gw::MicrophoneOrigins::parse(" HTTP://A.example, *,,http://a.example , http://b.example").text(),
            "*, http://a.example, http://b.example");
}

}  // namespace
