// The token request that opens a TCP channel, and the keepalive interval ChData asks for.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "wbtchannel/tcp_channel.h"

namespace {

// Every request begins with this head; Host and Content-Length come after it.
const std::string kHead =
    "POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Connection: Keep-Alive\r\n";

TEST(OpenRequest, HeadXmlAndNul) {
  std::string out;
  int ka = 0;
  // The quote in the token must come back as &quot;, and ChData is nested inside Root with its
  // attributes kept.
  ASSERT_EQ(wbt::build_open_request("ab\"c", "7", "<ChData KeepAlive=\"10\" X=\"y\"/>", "relay:9000", out, ka), 0);
  // As Mini-XML saves it: empty elements as "<X />", a line end after the top element.
  const std::string xml = "<Root Token=\"ab&quot;c\" ChID=\"7\"><ChData KeepAlive=\"10\" X=\"y\" /></Root>\n";
  // Content-Length counts the trailing NUL, hence xml.size() + 1.
  EXPECT_EQ(out, kHead + "Host: relay:9000\r\nContent-Length: " + std::to_string(xml.size() + 1) + "\r\n\r\n" + xml +
                     std::string(1, '\0'));
  EXPECT_EQ(ka, 10000);

  // With no channel id, ChData or host, Root carries only Token and no Host line is written. The
  // 20 is the 19 bytes of the XML plus the NUL, and the keepalive falls back to 5000 ms.
  ASSERT_EQ(wbt::build_open_request("t", nullptr, nullptr, nullptr, out, ka), 0);
  EXPECT_EQ(out, kHead + "Content-Length: 20\r\n\r\n<Root Token=\"t\" />\n" + std::string(1, '\0'));
  EXPECT_EQ(ka, 5000);
}

TEST(OpenRequest, ChDataKeepAlive) {
  struct Case {
    const char* chdata;
    int keepalive_ms;
    bool kept;
  };
  // Per these cases, only KeepAlive values from 1 to 3599 seconds are taken; 0, 3600, a missing
  // value or non-numeric text give 5000 ms. An element not named ChData, or text that is not XML,
  // is left out of the request.
  const Case cases[] = {
      {"<ChData KeepAlive=\"10\"/>", 10000, true},
      {"<ChData KeepAlive=\"0\"/>", 5000, true},
      {"<ChData KeepAlive=\"3600\"/>", 5000, true},
      {"<ChData KeepAlive=\"3599\"/>", 3599000, true},
      {"<ChData/>", 5000, true},
      {"<ChData KeepAlive=\"x\"/>", 5000, true},
      {"<Other KeepAlive=\"10\"/>", 5000, false},
      {"not xml", 5000, false},
      {"<?xml version=\"1.0\"?><ChData KeepAlive=\"2\"/>", 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chdata);
    std::string out;
    int ka = 0;
    ASSERT_EQ(wbt::build_open_request("t", nullptr, c.chdata, nullptr, out, ka), 0);
    EXPECT_EQ(ka, c.keepalive_ms);
    EXPECT_EQ(out.find("<ChData") != std::string::npos, c.kept);
    EXPECT_EQ(out.find("<?xml"), std::string::npos);
  }
}

TEST(OpenRequest, SizeLimitAndHost) {
  std::string out;
  int ka = 0;
  // Head with Content-Length: 9999 and the XML without the NUL: 2799 bytes pass, 2800 not.
  const std::string fixed_head = kHead + "Content-Length: 9999\r\n\r\n";
  const std::string empty_root = "<Root Token=\"\" />\n";
  // Token length that makes head plus XML exactly 2799 bytes. With the NUL the request is 2800,
  // and one more byte is refused with -4.
  const std::size_t room = 2799 - fixed_head.size() - empty_root.size();
  EXPECT_EQ(wbt::build_open_request(std::string(room, 'a').c_str(), nullptr, nullptr, nullptr, out, ka), 0);
  EXPECT_EQ(out.size(), 2800u);
  EXPECT_EQ(wbt::build_open_request(std::string(room + 1, 'a').c_str(), nullptr, nullptr, nullptr, out, ka), -4);
  // A host containing CR LF would add a header line, so it is refused with -2.
  EXPECT_EQ(wbt::build_open_request("t", nullptr, nullptr, "evil\r\nX: y", out, ka), -2);
}

}  // namespace

namespace {

TEST(TcpChannelCreate, TimeOutIsThreeKeepalives) {
  struct Case {
    const char* chdata;
    int keepalive_ms, timeout_ms;
  };
  // The timeout is three keepalives: 5000 gives 15000, and 10000 gives 30000.
  const Case cases[] = {{nullptr, 5000, 15000},
                        {"<ChData KeepAlive=\"10\"/>", 10000, 30000},
                        {"<ChData KeepAlive=\"0\"/>", 5000, 15000},
                        {"<ChData KeepAlive=\"3600\"/>", 5000, 15000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chdata ? c.chdata : "none");
    wbt::TcpChannelArgs a;
    a.address = "127.0.0.1";
    a.port = 9;
    a.token = "t";
    a.chdata = c.chdata;
    std::unique_ptr<wbt::TcpChannel> ch;
    ASSERT_EQ(wbt::TcpChannel::create(a, ch), 0);
    EXPECT_EQ(ch->keepalive_ms(), c.keepalive_ms);
    EXPECT_EQ(ch->timeout_ms(), c.timeout_ms);
    EXPECT_EQ(ch->state(), wbt::TcpState::Connect);
  }
}

}  // namespace
