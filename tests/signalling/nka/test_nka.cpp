// Configuration and control requests against the simulated access server (scenario "nka"):
// what each call sends, what it makes of the answer, the multi-item documents and their
// cursor, hostile ids, and what reaches the log.
#include <mxml.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cas_peer.h"
#include "nk/NKA.h"

namespace {

using namespace nktest;

constexpr const char* kDev = "151000000000000001";

std::mutex g_logMutex;
std::string g_log;
void capture(int, const char* text) {
  std::lock_guard<std::mutex> hold(g_logMutex);
  g_log += text;
  g_log += '\n';
}

struct Freed {
  explicit Freed(char* t) : p(t) {}
  ~Freed() { std::free(p); }
  std::string str() const { return p ? p : "(null)"; }
  char* p;
};

class Nka : public ::testing::Test {
 protected:
  NkLib lib;
  CasPeer cas;
  Handle h;

  void SetUp() override {
    NK_SetLogFun(capture);
    ASSERT_TRUE(cas.start("nka"));
    ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
  }
  void TearDown() override { NK_SetLogFun(nullptr); }
  // The requests the server recorded, as JSON lines.
  std::vector<std::string> requests() { return cas.recordLines("request"); }
};

TEST_F(Nka, SingleItemReadsAndWrites) {
  Freed v(NKA_GetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", "en", 3));
  EXPECT_EQ(v.str(), "Gate camera");
  Freed ex(NKA_GetConfigEx(h.h, 201, kDev, "IV", 0, 0, "F_IV_Encoder", nullptr, 0));
  EXPECT_EQ(ex.str(), "<Param Value=\"H264\" />\n");
  // A refusing answer: no value, and its code from the writing calls.
  EXPECT_EQ(Freed(NKA_GetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Refused", nullptr, 3)).p, nullptr);
  EXPECT_EQ(NKA_SetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Refused", "1", 3), 1011);
  EXPECT_EQ(NKA_PrevConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Refused", "1", 3), 1011);
  // A written value is read back.
  EXPECT_EQ(NKA_SetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", "Yard", 1), 0);
  EXPECT_EQ(Freed(NKA_GetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", nullptr, 2)).str(), "Yard");
  EXPECT_EQ(NKA_SetConfigEx(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", "<Param Value=\"Lane 2\"/>", 3), 0);
  EXPECT_EQ(Freed(NKA_GetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", nullptr, 3)).str(), "Lane 2");
  // An answer that is not XML is nothing usable.
  EXPECT_EQ(NKA_SetConfig(h.h, 5, "", "ST", 0, -1, "C_ST_Garbled", "1", 3), -1);
  EXPECT_EQ(NKA_SetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", nullptr, 3), -1);
  EXPECT_EQ(Freed(NKA_GetConfig(nullptr, 201, kDev, "ST", 0, -1, "F_ST_Name", nullptr, 3)).p, nullptr);

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 10u);
  // The envelope: class, Lang only when given, the handle's EPID, Stream only when not -1.
  EXPECT_NE(reqs[0].find("<C Type=\\\"G\\\" Lang=\\\"en\\\" EPID=\\\"EP-1\\\"><Res Type=\\\"ST\\\" Idx=\\\"0\\\" "
                         "OptID=\\\"F_ST_Name\\\" />"),
            std::string::npos)
      << reqs[0];
  EXPECT_NE(reqs[1].find("OptID=\\\"F_IV_Encoder\\\" Stream=\\\"0\\\""), std::string::npos) << reqs[1];
  EXPECT_NE(reqs[1].find("\"crypt\": 0"), std::string::npos);
  EXPECT_NE(reqs[3].find("<C Type=\\\"S\\\""), std::string::npos);
  EXPECT_NE(reqs[3].find("<Param Value=\\\"1\\\""), std::string::npos);
  EXPECT_NE(reqs[4].find("<C Type=\\\"P\\\""), std::string::npos);
  EXPECT_NE(reqs[7].find("<Res Type=\\\"ST\\\" Idx=\\\"0\\\" OptID=\\\"F_ST_Name\\\"><Param Value=\\\"Lane 2\\\" />"),
            std::string::npos)
      << reqs[7];
  // Request and answer lines at level "nka".
  std::lock_guard<std::mutex> hold(g_logMutex);
  EXPECT_NE(g_log.find("[<?xml version=\"1.0\" encoding=\"utf-8\"?><M Type=\"ComReq\"><C Type=\"G\""),
            std::string::npos)
      << g_log;
  EXPECT_NE(g_log.find("SPError=\"0\""), std::string::npos);
}

TEST_F(Nka, ControlWithAndWithoutItsAnswer) {
  EXPECT_EQ(NKA_Control(h.h, 201, kDev, "PTZ", 0, -1, "C_PTZ_StopTurn", "<Param Speed=\"3\"/>", 3), 0);
  NKA_SetConfigNB(h.h, 201, kDev, "ST", 0, -1, "F_ST_Time", "1700000001", 3);
  NKA_PrevConfigNB(h.h, 201, kDev, "ST", 0, -1, "F_ST_Time", "1700000002", 3);
  Freed ex(NKA_ControlEx(h.h, 201, kDev, "PTZ", 0, -1, "C_PTZ_Preset", "<Param No=\"4\"/>", 3));
  EXPECT_EQ(ex.str(), "<Param No=\"4\" />\n");

  // Two calls that never block: not yet, then the answer's Param.
  uint32_t trans = 0;
  int error = 99;
  ASSERT_EQ(NKA_ControlExSendNB(h.h, 5, "", "ST", 0, -1, "C_ST_Slow", "<Param A=\"1\"/>", 3, &trans, &error), 0);
  char* param = nullptr;
  EXPECT_EQ(NKA_ControlExRecvNB(h.h, trans, &param, &error), 1);
  EXPECT_EQ(poll_until([&] { return NKA_ControlExRecvNB(h.h, trans, &param, &error); }), 0);
  EXPECT_EQ(Freed(param).str(), "<Param A=\"1\" />\n");
  struct Case {
    const char* opt;
    int result, error;
  };
  // A refusing answer gives -2 and its code; one that is not XML -1 and -4.
  for (const Case& c : {Case{"F_ST_Refused", -2, 1011}, Case{"C_ST_Garbled", -1, -4}}) {
    SCOPED_TRACE(c.opt);
    ASSERT_EQ(NKA_ControlExSendNB(h.h, 201, kDev, "ST", 0, -1, c.opt, nullptr, 3, &trans, &error), 0);
    param = nullptr;
    EXPECT_EQ(poll_until([&] { return NKA_ControlExRecvNB(h.h, trans, &param, &error); }), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(param, nullptr);
  }
  EXPECT_EQ(NKA_ControlExRecvNB(h.h, 77777, &param, &error), -1) << "no such request";
  EXPECT_EQ(error, -1);
  EXPECT_EQ(NKA_ControlExSendNB(h.h, 201, kDev, nullptr, 0, -1, "C_X", nullptr, 3, &trans, &error), -1);
  EXPECT_EQ(error, -4) << "not composed";

  // The answers not awaited are dropped on arrival: the next answers still match.
  EXPECT_EQ(Freed(NKA_GetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Time", nullptr, 3)).str(), "1700000002");
  const auto reqs = requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_NE(reqs[0].find("<C Type=\\\"C\\\""), std::string::npos);
  EXPECT_NE(reqs[1].find("<C Type=\\\"S\\\""), std::string::npos);
  EXPECT_NE(reqs[2].find("<C Type=\\\"P\\\""), std::string::npos);

  // A full send queue is no failure: 1 ("try again") with no error code. (A limit below 0
  // counts even an empty queue as full, whatever drains it meanwhile.)
  llNK_SetMaxSendListLen(h.h, -1);
  EXPECT_EQ(NKA_ControlExSendNB(h.h, 201, kDev, "ST", 0, -1, "C_ST_Slow", nullptr, 3, &trans, &error), 1);
  EXPECT_EQ(error, 0);
  llNK_SetMaxSendListLen(h.h, 1024);
}

// A parameter text that begins with "<" but does not parse is not sent with an empty Res:
// each call fails and nothing reaches the platform but the read that follows.
TEST_F(Nka, UnparsableFragmentsAreNeverSent) {
  const char* bad = "<Param Value=\"1\"";
  EXPECT_EQ(NKA_SetConfigEx(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", bad, 3), -1);
  EXPECT_EQ(NKA_Control(h.h, 201, kDev, "PTZ", 0, -1, "C_PTZ_StopTurn", bad, 3), -1);
  EXPECT_EQ(Freed(NKA_ControlEx(h.h, 201, kDev, "PTZ", 0, -1, "C_PTZ_Preset", bad, 3)).p, nullptr);
  uint32_t trans = 0;
  int error = 0;
  EXPECT_EQ(NKA_ControlExSendNB(h.h, 201, kDev, "PTZ", 0, -1, "C_PTZ_Preset", bad, 3, &trans, &error), -1);
  EXPECT_EQ(error, -4);
  EXPECT_EQ(Freed(NKA_GetConfig(h.h, 201, kDev, "ST", 0, -1, "F_ST_Name", nullptr, 3)).str(), "Gate camera");
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("<C Type=\\\"G\\\""), std::string::npos) << reqs[0];
}

TEST_F(Nka, MultiItemReadWalksTheAnswer) {
  NKA_CONFIG obj = NKA_GetConfig_Create("en");
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(NKA_GetConfig_AddID(obj, "ST", 0, -1, "F_ST_Name"), 0);
  ASSERT_EQ(NKA_GetConfig_AddID(obj, "ST", 0, -1, "F_ST_Time"), 0);
  ASSERT_EQ(NKA_GetConfig_AddID(obj, "IV", 1, 0, "F_IV_Encoder"), 0);
  ASSERT_EQ(NKA_GetConfig_Send(obj, h.h, 201, kDev, 3), 0);
  EXPECT_STREQ(NKA_GetConfig_ParseValue(obj), "Gate camera");
  EXPECT_STREQ(NKA_GetConfig_ParseValue(obj), "1700000000");
  EXPECT_STREQ(NKA_GetConfig_ParseValue(obj), "H264");
  EXPECT_EQ(NKA_GetConfig_ParseValue(obj), nullptr) << "the cursor is at the end";
  EXPECT_EQ(NKA_GetConfig_Send(obj, h.h, 201, kDev, 3), -1) << "the request went out already";
  EXPECT_EQ(NKA_GetConfig_AddID(obj, "ST", 0, -1, "F_ST_Name"), -1);
  NKA_GetConfig_Delete(obj);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u) << "one request with three entries";
  EXPECT_NE(
      reqs[0].find("Lang=\\\"en\\\" EPID=\\\"EP-1\\\"><Res Type=\\\"ST\\\" Idx=\\\"0\\\" OptID=\\\"F_ST_Name\\\" />"
                   "<Res Type=\\\"ST\\\" Idx=\\\"0\\\" OptID=\\\"F_ST_Time\\\" /><Res Type=\\\"IV\\\" Idx=\\\"1\\\" "
                   "OptID=\\\"F_IV_Encoder\\\" Stream=\\\"0\\\" /></C>"),
      std::string::npos)
      << reqs[0];

  // The same without blocking: before the answer the object stays as it was.
  obj = NKA_GetConfig_Create(nullptr);
  NKA_GetConfig_AddID(obj, "ST", 0, -1, "C_ST_Slow");
  NKA_GetConfig_AddID(obj, "ST", 0, -1, "F_ST_Name");
  uint32_t trans = 0;
  ASSERT_EQ(NKA_GetConfig_SendNB(obj, h.h, 201, kDev, 3, &trans), 0);
  EXPECT_EQ(NKA_GetConfig_RecvNB(obj, h.h, trans), 1);
  EXPECT_EQ(NKA_GetConfig_ParseValue(obj), nullptr);
  EXPECT_EQ(poll_until([&] { return NKA_GetConfig_RecvNB(obj, h.h, trans); }), 0);
  EXPECT_STREQ(NKA_GetConfig_ParseValue(obj), "H264");
  Freed p(NKA_GetConfig_ParseParam(obj));
  EXPECT_EQ(p.str(), "<Param Value=\"Gate camera\" />\n");
  NKA_GetConfig_Delete(obj);

  // A cancelled receive finds nothing.
  obj = NKA_GetConfig_Create(nullptr);
  NKA_GetConfig_AddID(obj, "ST", 0, -1, "C_ST_Slow");
  ASSERT_EQ(NKA_GetConfig_SendNB(obj, h.h, 201, kDev, 3, &trans), 0);
  NKA_GetConfig_CancelRecv(obj, h.h, trans);
  EXPECT_EQ(NKA_GetConfig_RecvNB(obj, h.h, trans), -1);
  NKA_GetConfig_Delete(obj);
}

TEST_F(Nka, MultiItemWriteAndParamWithAttr) {
  NKA_CONFIG obj = NKA_SetConfig_Create();
  for (const char* opt : {"F_ST_Partly", "F_ST_Time", "F_ST_Name"}) {
    mxml_node_t* param = mxmlNewElement(MXML_NO_PARENT, "Param");
    mxmlElementSetAttr(param, "Value", "5");
    ASSERT_EQ(NKA_SetConfig_AddID(obj, "ST", 0, -1, opt, param), 0);
  }
  ASSERT_EQ(NKA_SetConfig_Send(obj, h.h, 201, kDev, 3), 0);
  EXPECT_EQ(NKA_SetConfig_ParseError(obj), 0);
  EXPECT_EQ(NKA_SetConfig_ParseError(obj), 1011);
  EXPECT_EQ(NKA_SetConfig_ParseError(obj), -1) << "no Error";
  EXPECT_EQ(NKA_SetConfig_ParseError(obj), -1) << "at the end";
  NKA_SetConfig_Delete(obj);
  EXPECT_NE(requests()[0].find("OptID=\\\"F_ST_Time\\\"><Param Value=\\\"5\\\" /></Res>"), std::string::npos);
  // A node that cannot be added is deleted (no leak under the sanitizer).
  EXPECT_EQ(NKA_SetConfig_AddID(nullptr, "ST", 0, -1, "F_ST_Name", mxmlNewElement(MXML_NO_PARENT, "Param")), -1);

  obj = NKA_GetConfig_Create(nullptr);
  NKA_GetConfig_AddID(obj, "ST", 0, -1, "F_ST_Range");
  NKA_GetConfig_AddID(obj, "ST", 0, -1, "F_ST_Name");
  ASSERT_EQ(NKA_GetConfig_Send(obj, h.h, 201, kDev, 3), 0);
  mxml_node_t* param = nullptr;
  mxml_node_t* attr = nullptr;
  ASSERT_EQ(NKA_GetConfig_ParseParamWithAttr(obj, &param, &attr), 0);
  ASSERT_NE(param, nullptr);
  ASSERT_NE(attr, nullptr);
  EXPECT_STREQ(mxmlElementGetAttr(param, "Value"), "H264");
  EXPECT_STREQ(mxmlElementGetAttr(attr, "Max"), "10");
  mxmlDelete(param);
  mxmlDelete(attr);
  ASSERT_EQ(NKA_GetConfig_ParseParamWithAttr(obj, &param, nullptr), 0) << "either out may be null";
  EXPECT_STREQ(mxmlElementGetAttr(param, "Value"), "5") << "as written above";
  mxmlDelete(param);
  EXPECT_EQ(NKA_GetConfig_ParseParamWithAttr(obj, &param, &attr), -1);
  NKA_GetConfig_Delete(obj);
}

TEST_F(Nka, HostileIdsTravelEscaped) {
  const std::string hostile = "F_\"<&'x";
  EXPECT_EQ(NKA_SetConfig(h.h, 201, kDev, "S\"T", 0, -1, hostile.c_str(), "a\"b<c&d", 3), 0);
  NKA_CONFIG obj = NKA_GetConfig_Create("e\"n");
  NKA_GetConfig_AddID(obj, "<ST>", 0, -1, hostile.c_str());
  EXPECT_EQ(NKA_GetConfig_Send(obj, h.h, 201, kDev, 3), 0);
  NKA_GetConfig_Delete(obj);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // The server read each with xml.etree and kept the values whole.
    EXPECT_EQ(r.find("parse_error"), std::string::npos) << r;
    EXPECT_NE(r.find("\"OptID\": \"F_\\\"<&'x\""), std::string::npos) << r;
  }
  EXPECT_NE(reqs[0].find("\"Value\": \"a\\\"b<c&d\""), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find("\"Lang\": \"e\\\"n\""), std::string::npos) << reqs[1];
}

}  // namespace
