// Parameters read through the real HTTP layer, with requests made by curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "api/request_params.h"
#include "httpkit/httpkit.h"
#include "test_client.h"

namespace gw {
namespace {

// Answers each request with the outcome of one lookup: header X-Name names the
// parameter, X-Kind says how to read it (s: get_string, i: integer parameter, g: get_int).
class ParamsServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back through local_port(). The
  // polling thread starts only after listen, and runs until stop_ is set.
  ParamsServer() {
    ok_ = mgr_.listen("http://127.0.0.1:0", [this](httpkit::ConnId c, httpkit::Event ev, const httpkit::EventData& d) {
      if (ev == httpkit::Event::HttpMsg) answer(c, *d.request);
    });
    thread_ = std::thread([this] {
      while (!stop_.load()) mgr_.poll(5);
    });
  }
  // Joining here, before the members are destroyed, ensures that mgr_ is never polled after it is
  // gone.
  ~ParamsServer() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::string url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(mgr_.local_port()) + "/p" + query;
  }

 private:
  // Replies with the nonzero code alone, or with "0:" and the value. Strings over 100 bytes are
  // reported by length so that the 1 MiB cases stay small. The defaults "<unchanged>" and -7
  // reveal whether a successful lookup wrote anything: a JSON fraction read as an integer answers
  // "0:-7".
  void answer(httpkit::ConnId c, const httpkit::Request& req) {
    RequestParams params(req);
    std::string name(req.header("X-Name").value_or(""));
    std::string kind(req.header("X-Kind").value_or("s"));
    std::string out;
    if (kind == "s") {
      std::string v = "<unchanged>";
      int rc = params.get_string(name, v);
      out = rc != 0 ? std::to_string(rc) : v.size() > 100 ? "0:len=" + std::to_string(v.size()) : "0:" + v;
    } else {
      int v = -7;
      int rc = kind == "i" ? params.get_int_param(name, v) : params.get_int(name, v);
      out = rc != 0 ? std::to_string(rc) : "0:" + std::to_string(v);
    }
    mgr_.reply(c, 200, "", out);
  }

  httpkit::Manager mgr_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RequestParamsHttp : public testing::Test {
 protected:
  // Made once for the suite; curl sends these files through "@file" arguments. The nested file is
  // 1 MiB of '[' to test deep nesting.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/gw_params_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The largest value that fits the 1 MiB value buffer with its terminating zero, and
    // one byte more.
    std::ofstream(dir_ + "/fits") << std::string(1048575, 'a');
    // One byte over the value that fits.
    std::ofstream(dir_ + "/over") << std::string(1048576, 'a');
    std::ofstream(dir_ + "/nested") << std::string(1048576, '[');
  }
  static void TearDownTestSuite() {
    std::remove((dir_ + "/fits").c_str());
    std::remove((dir_ + "/over").c_str());
    std::remove((dir_ + "/nested").c_str());
    ::rmdir(dir_.c_str());
  }
  static std::string dir_;
};
std::string RequestParamsHttp::dir_;

// -1102 means the parameter was not found. The query is searched first, with names compared
// case-insensitively. Then come JSON object members, compared with exact case, then form pairs. A
// query value with a bad escape counts as absent, so the search goes on to the body. Integer
// lookups take leading digits and clamp text to 32 bits. A JSON number that is fractional, boolean
// or beyond 32 bits keeps the default. get_int skips the query.
TEST_F(RequestParamsHttp, LookupTable) {
  ParamsServer server;
  ASSERT_TRUE(server.ok());
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> body_args;  // curl arguments that make the body
    const char* name;
    const char* kind;
    std::string expect;
  } cases[] = {
      {"query", "?token=abc&x=1", {}, "token", "s", "0:abc"},
      {"query name case ignored", "?TOKEN=abc", {}, "token", "s", "0:abc"},
      {"first match wins", "?a=1&A=2", {}, "a", "s", "0:1"},
      {"percent escape", "?a=a%20b", {}, "a", "s", "0:a b"},
      {"plus is a space", "?a=a+b", {}, "a", "s", "0:a b"},
      {"malformed escape is missing", "?a=a%2", {}, "a", "s", "-1102"},
      {"malformed escape falls through to JSON",
       "?a=a%zz",
       {"-H", json, "--data-binary", "{\"a\":\"j\"}"},
       "a",
       "s",
       "0:j"},
      {"empty query value is present", "?a=&b=1", {}, "a", "s", "0:"},
      {"pair without '=' is no match", "?a&b=1", {}, "a", "s", "-1102"},
      {"missing everywhere", "?b=1", {"--data-binary", "c=2"}, "a", "s", "-1102"},
      {"query beats JSON", "?puid=q", {"-H", json, "--data-binary", "{\"puid\":\"j\"}"}, "puid", "s", "0:q"},
      {"JSON member case matters", "", {"-H", json, "--data-binary", "{\"Token\":\"x\"}"}, "token", "s", "-1102"},
      // A value holding a NUL byte would be cut at it: refused wherever it comes from.
      {"JSON string with a NUL", "", {"--data-binary", "{\"a\":\"x\\u0000y\"}"}, "a", "s", "-1102"},
      {"query value with a NUL", "?user=alice%00admin", {}, "user", "s", "-1102"},
      {"form value with a NUL", "", {"--data-binary", "user=alice%00admin"}, "user", "s", "-1102"},
      {"int from query with a NUL", "?idx=1%002", {}, "idx", "i", "-1102"},
      {"int from JSON text with a NUL", "", {"--data-binary", "{\"idx\":\"1\\u00002\"}"}, "idx", "i", "-1102"},
      {"JSON integer as text", "", {"--data-binary", "{\"a\":-42}"}, "a", "s", "0:-42"},
      {"JSON fraction is no text", "", {"--data-binary", "{\"a\":2.5}"}, "a", "s", "-1102"},
      {"JSON object is no text", "", {"--data-binary", "{\"a\":{\"b\":1}}"}, "a", "s", "-1102"},
      {"JSON null is no text", "", {"--data-binary", "{\"a\":null}"}, "a", "s", "-1102"},
      {"JSON true is no text", "", {"--data-binary", "{\"a\":true}"}, "a", "s", "-1102"},
      {"JSON array body has no members", "", {"--data-binary", "[{\"a\":\"x\"}]"}, "a", "s", "-1102"},
      {"form body",
       "",
       {"--data-urlencode", "x=1", "--data-urlencode", "y=two words&more"},
       "y",
       "s",
       "0:two words&more"},
      {"form pairs inside a JSON text do not count",
       "",
       {"--data-binary", "{\"a\":\"&puid=x\"}"},
       "puid",
       "s",
       "-1102"},
      {"form pairs inside a JSON string document do not count",
       "",
       {"--data-binary", "\"&puid=x\""},
       "puid",
       "s",
       "-1102"},
      {"value of 1048575 bytes", "", {"--data-urlencode", "v@" + dir_ + "/fits"}, "v", "s", "0:len=1048575"},
      {"value of 1048576 bytes is absent", "", {"--data-urlencode", "v@" + dir_ + "/over"}, "v", "s", "-1102"},
      {"deeply nested body is no JSON and no crash",
       "?a=1",
       {"--data-binary", "@" + dir_ + "/nested"},
       "b",
       "s",
       "-1102"},
      {"int from query", "?idx=2", {"-H", json, "--data-binary", "{\"idx\":5}"}, "idx", "i", "0:2"},
      {"int from JSON number", "", {"--data-binary", "{\"idx\":2}"}, "idx", "i", "0:2"},
      {"int from JSON text", "", {"--data-binary", "{\"idx\":\"2\"}"}, "idx", "i", "0:2"},
      {"int from form", "", {"--data-urlencode", "idx=12"}, "idx", "i", "0:12"},
      {"int: query text that is no number is 0", "?idx=abc", {}, "idx", "i", "0:0"},
      {"int: leading digits", "?idx=12ab", {}, "idx", "i", "0:12"},
      {"int clamped high", "?idx=99999999999", {}, "idx", "i", "0:2147483647"},
      {"int clamped low", "?idx=-99999999999", {}, "idx", "i", "0:-2147483648"},
      {"int: JSON fraction keeps default", "", {"--data-binary", "{\"idx\":2.5}"}, "idx", "i", "0:-7"},
      {"int: JSON true keeps default", "", {"--data-binary", "{\"idx\":true}"}, "idx", "i", "0:-7"},
      {"int: JSON beyond 32 bits keeps default", "", {"--data-binary", "{\"idx\":3000000000}"}, "idx", "i", "0:-7"},
      {"int: JSON text clamped", "", {"--data-binary", "{\"idx\":\"-3000000000\"}"}, "idx", "i", "0:-2147483648"},
      {"int missing", "?a=1", {}, "idx", "i", "-1102"},
      {"get_int skips the query", "?idx=2", {}, "idx", "g", "-1102"},
  };
  // Each case names the parameter and the lookup kind in headers, adds its body arguments, and
  // puts the URL last. The expected answer is compared with what run_curl returns.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-H", std::string("X-Name: ") + c.name, "-H", std::string("X-Kind: ") + c.kind};
    args.insert(args.end(), c.body_args.begin(), c.body_args.end());
    args.push_back(server.url(c.query));
    EXPECT_EQ(c.expect, gwtest::run_curl(args)) << c.what;
  }
}

// The first argument is read as the query and the second as the body. holds_nul is true only when
// a decoded value contains a zero byte; %01 and %ff do not count.
TEST(RequestParams, AnyValueHoldingANulIsFound) {
  EXPECT_FALSE(RequestParams("a=1&b=%01", "x=%ff").holds_nul());
  EXPECT_FALSE(RequestParams("a=%2", "").holds_nul());  // malformed: no value at all
  EXPECT_TRUE(RequestParams("a=1&epid=sys%00tem", "").holds_nul());
  EXPECT_TRUE(RequestParams("", "a=1&b=%00").holds_nul());
  const std::string json_nul = "{\"a\":1,\"b\":\"x\\u0000\"}";
  EXPECT_TRUE(RequestParams("", json_nul).holds_nul());
  // A JSON body is no form: its text is not read as pairs.
  EXPECT_FALSE(RequestParams("", "{\"a\":\"b=%00\"}").holds_nul());
}

// has_json holds for any body that parses as JSON, an array included, but not for a form body.
// Such a body is still read as pairs, so y gives "2".
TEST(RequestParams, NoBodyAndGarbageBodyOfferNoJson) {
  EXPECT_FALSE(RequestParams("", "").has_json());
  EXPECT_FALSE(RequestParams("", "x=1&y=2").has_json());
  EXPECT_TRUE(RequestParams("", " [1] ").has_json());
  std::string v;
  EXPECT_EQ(0, RequestParams("", "x=1&y=2").get_string("y", v));
  EXPECT_EQ("2", v);
}

}  // namespace
}  // namespace gw
