// The API page against the gateway itself: every command of the dispatch table is described
// on the page, and a command that answers -1104 (not available) is described as not yet
// available with that answer, while a command that works is not. So the page stays true as
// commands are built.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "handler_fixture.h"
#include "http/dispatch.h"

namespace gwtest {
namespace {

constexpr char kNotYet[] = "Not yet available";
constexpr char kRefused1104[] = "{\"errcode\": -1104,\"msg\": \"err\"}";
constexpr char kRefused1104Html[] = "<code>{\"errcode\": -1104,\"msg\": \"err\"}</code>";

// Every parameter any command reads, so that no command stops at a missing one; the
// download's local path is empty so that no file is ever made (refused with -1102).
constexpr char kAllParams[] =
    "puid=151000000000000001&idx=0&stream=0&playID=00000000000000000000000000000000&enable=1&presetPos=1"
    "&motion=up&dstType=201&dstID=P&xml=%3CM%2F%3E&id=file&type=1&reserveDay=1&fileLength=1&duration=1&begin=1"
    "&end=2&offset=0&count=1&IVIdx=0&downloadID=00000000000000000000000000000000&path=%2Fa.mp4"
    "&localPath=&beginUTC=1&endUTC=2&size=1&speed=1&doMainRoad=";

// The rows of the page's command table (one line each, "<tr><td>N</td><td><code>URI"):
// URI -> the row's text.
std::map<std::string, std::string> command_rows() {
  const char* source = std::getenv("TW_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/gateway/apidoc/index.html");
  std::map<std::string, std::string> rows;
  const std::string opening = "</td><td><code>/zenoth/";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<tr><td>", 0) != 0) continue;
    const std::size_t at = line.find(opening);
    if (at == std::string::npos) continue;
    const std::size_t uri_at = at + opening.size() - 8;
    const std::size_t end = line.find("</code>", uri_at);
    if (end != std::string::npos) rows[line.substr(uri_at, end - uri_at)] = line;
  }
  return rows;
}

TEST_F(HandlerTest, ApiPageSaysWhichCommandsAreNotYetAvailable) {
  const std::map<std::string, std::string> rows = command_rows();
  ASSERT_EQ(rows.size(), gw::dispatch_table().size()) << "every command has one row on the page";
  for (const gw::Route& route : gw::dispatch_table()) {
    auto row = rows.find(route.uri);
    ASSERT_NE(row, rows.end()) << route.uri << " is not on the page";
    // A platform user's session: every command is meant for it.
    const bool answers_1104 = ask(1, route.uri, kAllParams) == kRefused1104;
    if (answers_1104) {
      EXPECT_NE(row->second.find(kNotYet), std::string::npos) << route.uri << " answers -1104: " << row->second;
      EXPECT_NE(row->second.find(kRefused1104Html), std::string::npos) << route.uri << ": " << row->second;
    } else {
      EXPECT_EQ(row->second.find(kRefused1104Html), std::string::npos) << route.uri << " works: " << row->second;
    }
  }
}

// A talk or a call asked with a token no session has: the page gives the gateway's answer
// (the router refuses before the handler could say -1).
TEST_F(HandlerTest, ApiPageGivesTheAnswerToAnUnknownToken) {
  const std::map<std::string, std::string> rows = command_rows();
  for (const std::string uri : {"/zenoth/audio/startTalk2", "/zenoth/audio/startCall2"}) {
    std::string status, body;
    ASSERT_TRUE(client_->get(uri + "?puid=151000000000000001&token=0123456789abcdef", status, body)) << uri;
    EXPECT_EQ(body, "{\"errcode\": -1101,\"msg\": \"err\"}") << uri;
    ASSERT_EQ(rows.count(uri), 1u) << uri;
    EXPECT_NE(rows.at(uri).find("no session for the token: -1101"), std::string::npos) << rows.at(uri);
  }
}

}  // namespace
}  // namespace gwtest
