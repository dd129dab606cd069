// How a failed platform request reaches the page: the session's or library's code, the
// platform's SPError or Error, or -1102 for an answer that cannot be read; always in the
// late-reply form.
#include <chrono>
#include <string>
#include <thread>

#include "handler_fixture.h"
#include "session/session_manager.h"

namespace gwtest {
namespace {

std::string answer(const std::string& c_attrs, const std::string& res_attrs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\"" + c_attrs +
         "><Res Type=\"ST\"" + res_attrs + "><Param><X/></Param></Res></C></M>";
}

std::string late(int code) { return "{\"errcode\":\"" + std::to_string(code) + "\",\"msg\": \"failed\"}"; }

// One command of each reading family. `checks_error`: whether the first Res's Error
// decides the reply.
struct Family {
  int mode;
  const char* uri;
  const char* query;
  bool checks_error;
  const char* ok_body;  // reply to an answer with SPError 0 and an Error of 9 (null: any conversion)
};

const Family kFamilies[] = {
    {1, "/zenoth/CAS/C_CAS_QueryDomainRoad", "", false, "[]"},
    {1, "/zenoth/CAS/C_CAS_QueryPUIDSets", "offset=0&count=1", false, "[]"},
    {1, "/zenoth/CAS/C_CAS_QueryPUGroupNode", "offset=0&count=1", false,
     "{\"Type\":\"ST\",\"Error\":\"9\",\"Param\":[{\"X\":[{}]}]}"},
    {2, "/zenoth/CAS/C_CAS_QueryPUIDRes", "puid=P1", true, nullptr},
    {2, "/zenoth/CAS/C_CAS_QueryPUIDSets", "offset=0&count=1", true, nullptr},
    {1, "/zenoth/CSS/C_CSS_QueryStorageFiles", "begin=1&end=2&type=0&puid=P&idx=0&offset=0&count=1", true, nullptr},
    {1, "/zenoth/GPS/C_GS_QueryHistoryGPSData", "idx=0&begin=1&end=2&offset=0&count=1&puid=P", true, nullptr},
    {1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P&idx=0&motion=up", true, nullptr},
    {1, "/zenoth/CSS/C_CSS_StartManualStorage", "type=1&puid=P&idx=0&reserveDay=1&fileLength=1&duration=1", true,
     nullptr},
    {1, "/zenoth/CSS/C_CSS_StartManualSnapshot", "idx=0", true, nullptr},
    {1, "/zenoth/SG/C_SG_StopRecord", "IVIdx=0&puid=P", false, "[{\"X\":[{}]}]"},
};

TEST_F(HandlerTest, FailedRequestsAnswerWithTheirCodeInTheLateReplyForm) {
  struct Variant {
    const char* what;
    ScriptedBackend::Outcome outcome;
    int code;  // 0: the family decides (Error 9)
  } variants[] = {
      {"SPError", {0, 0, answer(" SPError=\"7\"", " Error=\"0\"")}, 7},
      {"negative SPError", {0, 0, answer(" SPError=\"-20\"", " Error=\"0\"")}, -20},
      {"Error of the first Res", {0, 0, answer(" SPError=\"0\"", " Error=\"9\"")}, 0},
      {"missing SPError", {0, 0, answer("", " Error=\"0\"")}, -1102},
      {"SPError that is no number", {0, 0, answer(" SPError=\"x\"", " Error=\"0\"")}, -1102},
      {"unparsable answer", {0, 0, "<M><C SPError=\"0\">"}, -1102},
      {"root other than M", {0, 0, "<R><C SPError=\"0\"/></R>"}, -1102},
      {"no answer within the library's time-out", {0, 3003, ""}, 3003},
      {"library refused the request", {1, 0, ""}, 1},
      {"library failure on send", {-3004, 0, ""}, -3004},
  };
  for (const Family& f : kFamilies) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(f.uri) + ": " + v.what);
      session(f.mode).script(v.outcome);
      std::string body = ask(f.mode, f.uri, f.query);
      if (v.code != 0) {
        EXPECT_EQ(late(v.code), body);
      } else if (f.checks_error) {
        EXPECT_EQ(late(9), body);
      } else if (f.ok_body) {
        EXPECT_EQ(f.ok_body, body);
      } else {
        EXPECT_EQ(0u, body.find_first_of("[{")) << body;  // converted, not refused
      }
    }
  }
}

TEST_F(HandlerTest, ResWithoutErrorCountsAsError1WhereErrorIsRead) {
  session(1).script({0, 0, answer(" SPError=\"0\"", "")});
  EXPECT_EQ(late(-1), ask(1, "/zenoth/PTZ/C_PTZ_StopFocusMove", "puid=P&idx=0"));
  session(1).script({0, 0, "<M><C SPError=\"0\"></C></M>"});
  EXPECT_EQ(late(-1), ask(1, "/zenoth/GPS/C_GS_QueryHistoryGPSData", "idx=0&begin=1&end=2&offset=0&count=1&puid=P"));
  // The device's record commands read the Res whatever it says, and none gives [].
  session(1).script({0, 0, "<M><C SPError=\"0\"></C></M>"});
  EXPECT_EQ("[]", ask(1, "/zenoth/SG/C_SG_StartSnapshot", "idx=0&puid=P"));
}

TEST_F(HandlerTest, RequestInFlightWhenTheSessionGoesIsAnsweredWithMinus1) {
  session(1).script({0, 1, ""});  // the answer never comes
  std::string target = "/zenoth/PTZ/C_PTZ_Turn?puid=P&idx=0&motion=up&token=" + token(1);
  std::string status, body;
  std::thread remover([&] {
    for (const auto end = std::chrono::steady_clock::now() + kHangGuard;
         session(1).sent().empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gateway_->sessions().remove_session(token(1));
  });
  EXPECT_TRUE(client_->get(target, status, body));
  remover.join();
  EXPECT_EQ(late(-1), body);
}

}  // namespace
}  // namespace gwtest
