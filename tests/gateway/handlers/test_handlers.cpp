// Every query and device command of the JSON API, through the HTTP server and the session
// thread: the platform request it sends (destination and document) and the reply the page
// gets for a realistic answer.
#include <string>
#include <vector>

#include "handler_fixture.h"

namespace gwtest {
namespace {

// The declaration that opens every request the gateway sends and every answer built below, CRLF
// included. The expected requests leave it out because the test checks it on the raw sent text
// separately.
constexpr char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Answers as the platform writes them.
std::string cus_rsp(const std::string& optid, const std::string& inner) {
  // Puts `inner` inside a CusRsp with SPError 0 and keeps the CRLF and leading space between
  // elements, so the CusReq conversions must cope with whitespace text around their nodes.
  return std::string(kDecl) + "<M Type=\"CusRsp\">\r\n <C Type=\"C\" OptID=\"" + optid + "\" SPError=\"0\">" + inner +
         "</C>\r\n</M>\r\n";
}
// Builds a single Res of Type ST with Idx 0 around `param`. `error` defaults to "0"; the recording
// row passes "5" to show that its reply ignores Error.
std::string com_rsp(const std::string& optid, const std::string& param, const std::string& error = "0") {
  return std::string(kDecl) + "<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\"><Res Type=\"ST\" OptID=\"" + optid +
         "\" Idx=\"0\" Error=\"" + error + "\">" + param + "</Res></C></M>";
}

// The ComReq skeletons of the two sessions that send them (priority and EPID).
std::string user_req(const std::string& res, const std::string& osets = "") {
  // The expected ComReq of the platform user session (mode 1), with Prio 3 and EPID ep1. `osets`
  // goes after C and inside M, so an empty string means the request carries no OSets at all.
  return "<M Type=\"ComReq\"><C Type=\"C\" Prio=\"3\" EPID=\"ep1\">" + res + "</C>" + osets + "</M>";
}
// The expected ComReq of a device login (mode 2), with Prio 1 and EPID system. None of the rows
// that use it expect OSets.
std::string device_req(const std::string& res) {
  return "<M Type=\"ComReq\"><C Type=\"C\" Prio=\"1\" EPID=\"system\">" + res + "</C></M>";
}
// The expected CusReq carries only the OptID on C. Unlike the ComReq forms it has no Prio or EPID.
std::string cus_req(const std::string& optid, const std::string& inner) {
  return "<M Type=\"CusReq\"><C Type=\"C\" OptID=\"" + optid + "\">" + inner + "</C></M>";
}
// Builds a PTZ Res inside the user ComReq. For example, ptz("C_PTZ_StopTurn") gives <Res
// Type="PTZ" OptID="C_PTZ_StopTurn" Idx="1"><Param></Param></Res>. Idx defaults to 1 to match the
// idx=1 of most PTZ queries; the set-preset row passes 0 to show that Idx follows the query.
std::string ptz(const std::string& optid, const std::string& param = "<Param></Param>", int idx = 1) {
  return user_req("<Res Type=\"PTZ\" OptID=\"" + optid + "\" Idx=\"" + std::to_string(idx) + "\">" + param + "</Res>");
}

// The reply object for one Device of a device login's device query. PUID, Name, OnlineFlag and
// Mode come back as "$", Name, OnlineFlag and Model. Every other key is present with an empty
// value, except Enable, which is "1" although the answer has no such attribute.
const char kEcDevice[] =
    "{\"$\":\"P1\",\"AllowFlag\":\"\",\"Longitude\":\"\",\"Latitude\":\"\",\"Remark\":\"\",\"Name\":\"cam\","
    "\"Description\":\"\",\"Enable\":\"1\",\"OnlineFlag\":\"1\",\"Model\":\"ENC\",\"Type\":\"\",\"ProducerID\":\"\","
    "\"HardType\":\"\",\"HardwareVersion\":\"\",\"SoftwareVersion\":\"\",\"DeviceID\":\"\"}";

// One row of the table: how the page asks (mode, uri, query), what the session must send and what
// it is scripted to answer, and the exact body the page must get back.
struct Case {
  const char* what;
  int mode;  // 1 platform user, 0 plain client, 2 device login
  std::string uri;
  std::string query;
  // What reaches the platform; no request expected when `request` is empty.
  int dst_type;
  // Empty except in the SG and PTZ rows, which address the device by its puid. The CSS rows send
  // to an empty id even when the query has a puid.
  std::string dst_id;
  // The expected document with no declaration, compared with compact() of the text that was sent.
  std::string request;
  // Scripted as the session's answer, but only in rows whose `request` is not empty.
  std::string answer;
  // The full reply text. It includes the cb('...') wrapping when the query names a callback.
  std::string body;
};

// Builds the table anew on each call and returns it by value. The test walks it once, in order,
// and several rows share a session.
std::vector<Case> cases() {
  // An acknowledgement's empty Param. Most PTZ and storage rows expect "[]" for it; the
  // start-snapshot row expects [{"$":""}] instead.
  const std::string ack_param = "<Param></Param>";
  // Each access-server query of a user is followed by its device-login twin. The twin goes as a
  // ComReq Res with a C_EC_ OptID to destination 24 instead of a CusReq to 3, and its answer is
  // reshaped into the user form. For example, Domain RoadName="R1" Road="7" becomes
  // {"$":"","Name":"R1","ID":"7"}. In the user's domain roads, a self-closed element gets no "$"
  // key, while one with a closing tag gets "$":"".
  return {
      // --- access-server queries of a platform user, and their device-mode twins -------
      {"domain roads", 1, "/zenoth/CAS/C_CAS_QueryDomainRoad", "", 3, "", cus_req("C_CAS_QueryDomainRoad", ""),
       cus_rsp("C_CAS_QueryDomainRoad",
               "<DomainRoadSets><DomainRoad Name=\"Main\" ID=\"1\"/><DomainRoad Name=\"B\" "
               "ID=\"2\"></DomainRoad></DomainRoadSets>"),
       "[{\"Name\":\"Main\",\"ID\":\"1\"},{\"$\":\"\",\"Name\":\"B\",\"ID\":\"2\"}]"},
      {"domain roads, none in the answer", 1, "/zenoth/CAS/C_CAS_QueryDomainRoad", "", 3, "",
       cus_req("C_CAS_QueryDomainRoad", ""), cus_rsp("C_CAS_QueryDomainRoad", ""), "[]"},
      {"domain roads of a device login", 2, "/zenoth/CAS/C_CAS_QueryDomainRoad", "", 24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QuerySubDomainRoad\" Idx=\"0\"><Param></Param></Res>"),
       com_rsp("C_EC_QuerySubDomainRoad", "<Param><Domain RoadName=\"R1\" Road=\"7\"/><Domain Road=\"8\"/></Param>"),
       "[{\"$\":\"\",\"Name\":\"R1\",\"ID\":\"7\"},{\"$\":\"\",\"Name\":\"\",\"ID\":\"8\"}]"},
      {"device resources, one device", 1, "/zenoth/CAS/C_CAS_QueryPUIDRes", "doMainRoad=X&puid=P1", 3, "",
       cus_req("C_CAS_QueryPUIDRes", "<PUID>P1</PUID>"),
       cus_rsp("C_CAS_QueryPUIDRes", "<PUID Name=\"cam\" OnlineFlag=\"1\"><Res Type=\"IV\" Idx=\"0\"/></PUID>"),
       "{\"Name\":\"cam\",\"OnlineFlag\":\"1\",\"Res\":[{\"Type\":\"IV\",\"Idx\":\"0\"}]}"},
      {"device resources by the URI without CAS/", 1, "/zenoth/C_CAS_QueryPUIDRes", "puid=P1", 3, "",
       cus_req("C_CAS_QueryPUIDRes", "<PUID>P1</PUID>"),
       cus_rsp("C_CAS_QueryPUIDRes", "<PUID Name=\"a\"/><PUID Name=\"b\"/>"), "[{\"Name\":\"a\"},{\"Name\":\"b\"}]"},
      {"device resources of a device login, one device", 2, "/zenoth/CAS/C_CAS_QueryPUIDRes", "doMainRoad=X&puid=P1",
       24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QueryPUIDRes\" Idx=\"0\"><Param "
                  "doMainRoad=\"X\"><PUID>P1</PUID></Param></Res>"),
       com_rsp("C_EC_QueryPUIDRes", "<Param><PUID ID=\"P1\" Name=\"cam\"/></Param>"),
       "{\"ID\":\"P1\",\"Name\":\"cam\"}"},
      {"device resources of a device login, two devices", 2, "/zenoth/C_CAS_QueryPUIDRes", "puid=P1", 24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QueryPUIDRes\" Idx=\"0\"><Param "
                  "doMainRoad=\"\"><PUID>P1</PUID></Param></Res>"),
       com_rsp("C_EC_QueryPUIDRes", "<Param><PUID ID=\"P1\"/><PUID ID=\"P2\"/></Param>"),
       "[{\"ID\":\"P1\"},{\"ID\":\"P2\"}]"},
      {"devices", 1, "/zenoth/CAS/C_CAS_QueryPUIDSets", "offset=0&count=10&doMainRoad=X", 3, "",
       cus_req("C_CAS_QueryPUIDSets", "<PUIDSets Count=\"10\" DomainRoad=\"X\" Offset=\"0\"></PUIDSets>"),
       cus_rsp("C_CAS_QueryPUIDSets",
               "<PUIDSets Count=\"10\"><PUID Name=\"cam\">P1</PUID><PUID Name=\"two\">P2</PUID></PUIDSets>"),
       "[{\"$\":\"P1\",\"Name\":\"cam\"},{\"$\":\"P2\",\"Name\":\"two\"}]"},
      {"devices of a device login", 2, "/zenoth/CAS/C_CAS_QueryPUIDSets", "offset=0&count=10&doMainRoad=X", 24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QueryUserDevices\" Idx=\"0\"><Param Count=\"10\" DomainRoad=\"X\" "
                  "Offset=\"0\"></Param></Res>"),
       com_rsp("C_EC_QueryUserDevices",
               "<Param><Device PUID=\"P1\" Name=\"cam\" OnlineFlag=\"1\" Mode=\"ENC\"/></Param>"),
       std::string("[") + kEcDevice + "]"},
      {"group", 1, "/zenoth/CAS/C_CAS_QueryPUGroupInfo", "", 3, "", cus_req("C_CAS_QueryPUGroupInfo", ""),
       cus_rsp("C_CAS_QueryPUGroupInfo", "<PUGroup Index=\"0\" Name=\"G\"/>"), "{\"Index\":\"0\",\"Name\":\"G\"}"},
      {"group of a device login: the fixed one, nothing sent", 2, "/zenoth/CAS/C_CAS_QueryPUGroupInfo", "", 0, "", "",
       "",
       "{\"$\":\"\",\"Index\":\"0\",\"Name\":\"Ec "
       "System\",\"RefreshTime\":\"0\",\"RefreshInterval\":\"0\",\"Remark\":\"\"}"},
      {"group of a device login as JSONP", 2, "/zenoth/CAS/C_CAS_QueryPUGroupInfo", "callback=cb", 0, "", "", "",
       "cb('{\"$\":\"\",\"Index\":\"0\",\"Name\":\"Ec "
       "System\",\"RefreshTime\":\"0\",\"RefreshInterval\":\"0\",\"Remark\":\"\"}')"},
      {"group nodes", 1, "/zenoth/CAS/C_CAS_QueryPUGroupNode", "doMainRoad=X&offset=2&count=5&mode=1", 3, "",
       cus_req("C_CAS_QueryPUGroupNode", "<PUGroup Count=\"5\" Offset=\"2\"></PUGroup>"),
       cus_rsp("C_CAS_QueryPUGroupNode", "<PUGroup><Node Index=\"1\" Name=\"n\"/></PUGroup>"),
       "{\"Node\":[{\"Index\":\"1\",\"Name\":\"n\"}]}"},
      {"group nodes of a device login", 2, "/zenoth/CAS/C_CAS_QueryPUGroupNode", "doMainRoad=X&offset=2&count=5&mode=1",
       24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QueryDeviceGroup\" Idx=\"0\"><Param Count=\"5\" DomainRoad=\"X\" "
                  "Mode=\"1\" Offset=\"2\"></Param></Res>"),
       com_rsp("C_EC_QueryDeviceGroup",
               "<Param><GroupNode Index=\"3\" Name=\"g\" ParentIndex=\"1\" Sort=\"2\"/></Param>"),
       "[{\"$\":\"\",\"Index\":\"3\",\"Name\":\"g\",\"ParentNode_Index\":\"1\",\"Remark\":\"\",\"No\":\"2\"}]"},
      {"group nodes of a device login, mode 0 by default", 2, "/zenoth/CAS/C_CAS_QueryPUGroupNode", "offset=0&count=5",
       24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QueryDeviceGroup\" Idx=\"0\"><Param Count=\"5\" DomainRoad=\"\" "
                  "Mode=\"0\" Offset=\"0\"></Param></Res>"),
       com_rsp("C_EC_QueryDeviceGroup", "<Param/>"), "[]"},
      {"group resources", 1, "/zenoth/CAS/C_CAS_QueryPUGroupResource", "offset=0&count=20", 3, "",
       cus_req("C_CAS_QueryPUGroupResource", "<PUGroup Count=\"20\" Offset=\"0\"></PUGroup>"),
       cus_rsp("C_CAS_QueryPUGroupResource", "<PUGroup/><PUGroup/>"), "[{},{}]"},
      {"group resources of a device login", 2, "/zenoth/CAS/C_CAS_QueryPUGroupResource",
       "doMainRoad=X&offset=0&count=20", 24, "",
       device_req("<Res Type=\"ST\" OptID=\"C_EC_QueryDeviceGroupResouce\" Idx=\"0\"><Param Count=\"20\" "
                  "DomainRoad=\"X\" Offset=\"0\"></Param></Res>"),
       com_rsp("C_EC_QueryDeviceGroupResouce",
               "<Param><Res PUID=\"P1\" OnlineFlag=\"0\" Name=\"cam\" NodeIndex=\"4\"/></Param>"),
       "[{\"$\":\"\",\"PUID\":\"P1\",\"Type\":\"ST\",\"Idx\":\"0\",\"OnlineFlag\":\"0\",\"Name\":\"cam\","
       "\"Description\":\"\",\"Enable\":\"1\",\"Usable\":\"1\",\"Remark\":\"\",\"Longitude\":\"\",\"Latitude\":\"\","
       "\"ParentNode_Index\":\"4\"}]"},

      // --- stored files, GPS history, recorded files ------------------------------------
      {"stored files with a reason", 1, "/zenoth/CSS/C_CSS_QueryStorageFiles",
       "reason=1&begin=100&end=200&type=1&puid=P1&idx=0&offset=0&count=10", 14, "",
       user_req("<Res Type=\"ST\" OptID=\"C_CSS_QueryStorageFiles\" Idx=\"0\"><Param Offset=\"0\" Count=\"10\" "
                "Begin=\"100\" End=\"200\" Type=\"1\"><Reason>1</Reason></Param></Res>",
                "<OSets><Res OID=\"P1\" Type=\"IV\" OType=\"201\" Idx=\"0\"></Res></OSets>"),
       com_rsp("C_CSS_QueryStorageFiles", "<Param><File ID=\"f1\" Size=\"9\"/><File ID=\"f2\"/></Param>"),
       "{\"File\":[{\"ID\":\"f1\",\"Size\":\"9\"},{\"ID\":\"f2\"}]}"},
      {"stored files, empty reason, times past 2^31", 1, "/zenoth/CSS/C_CSS_QueryStorageFiles",
       "reason=&begin=-1&end=3000000000&type=0&puid=P1&idx=2&offset=5&count=1", 14, "",
       user_req("<Res Type=\"ST\" OptID=\"C_CSS_QueryStorageFiles\" Idx=\"0\"><Param Offset=\"5\" Count=\"1\" "
                "Begin=\"4294967295\" End=\"3000000000\" Type=\"0\"></Param></Res>",
                "<OSets><Res OID=\"P1\" Type=\"IV\" OType=\"201\" Idx=\"2\"></Res></OSets>"),
       com_rsp("C_CSS_QueryStorageFiles", ""), "{\"File\":[]}"},
      {"GPS history", 1, "/zenoth/GPS/C_GS_QueryHistoryGPSData", "idx=2&begin=100&end=200&offset=0&count=10&puid=P1",
       33, "",
       user_req("<Res Type=\"ST\" OptID=\"C_GS_QueryHistoryGPSData\" Idx=\"2\"><Param Offset=\"0\" Count=\"10\" "
                "Begin=\"100\" End=\"200\"></Param></Res>",
                "<OSets><Res OID=\"P1\" Type=\"GPS\" OType=\"201\" Idx=\"2\"></Res></OSets>"),
       com_rsp("C_GS_QueryHistoryGPSData", "<Param><GPS Time=\"1\" Speed=\"3\"/></Param>"),
       "[{\"Time\":\"1\",\"Speed\":\"3\"}]"},
      {"recorded files on the device, type 0 by default", 1, "/zenoth/SG/C_SG_QueryRecordFiles",
       "begin=100&end=200&puid=P1&idx=1&offset=0&count=10", 201, "P1",
       user_req(
           "<Res Type=\"SG\" OptID=\"C_SG_QueryRecordFiles\" Idx=\"0\"><Param LogicMode=\"OR\" Idx=\"1\" "
           "Offset=\"0\" Count=\"10\" Type=\"0\" Begin=\"100\" End=\"200\"><ReasonSets></ReasonSets></Param></Res>"),
       com_rsp("C_SG_QueryRecordFiles", "<Param><File Name=\"a.mp4\"/></Param>"), "[{\"Name\":\"a.mp4\"}]"},
      {"recorded files with a reason and a type", 1, "/zenoth/SG/C_SG_QueryRecordFiles",
       "reason=Alarm&begin=1&end=2&type=3&puid=P1&idx=0&offset=0&count=1", 201, "P1",
       user_req("<Res Type=\"SG\" OptID=\"C_SG_QueryRecordFiles\" Idx=\"0\"><Param LogicMode=\"OR\" Idx=\"0\" "
                "Offset=\"0\" Count=\"1\" Type=\"3\" Begin=\"1\" End=\"2\"><ReasonSets><Reason>Alarm</Reason>"
                "</ReasonSets></Param></Res>"),
       com_rsp("C_SG_QueryRecordFiles", "<Param></Param>"), "[]"},

      // --- PTZ ---------------------------------------------------------------------------
      {"stop zoom", 1, "/zenoth/PTZ/C_PTZ_StopPictureZoom", "puid=P1&idx=1", 201, "P1", ptz("C_PTZ_StopPictureZoom"),
       com_rsp("C_PTZ_StopPictureZoom", ack_param), "[]"},
      {"stop focus", 1, "/zenoth/PTZ/C_PTZ_StopFocusMove", "puid=P1&idx=1", 201, "P1", ptz("C_PTZ_StopFocusMove"),
       com_rsp("C_PTZ_StopFocusMove", ack_param), "[]"},
      {"focus near", 1, "/zenoth/PTZ/C_PTZ_MakeFocusNear", "puid=P1&idx=1", 201, "P1", ptz("C_PTZ_MakeFocusNear"),
       com_rsp("C_PTZ_MakeFocusNear", ack_param), "[]"},
      {"focus far", 1, "/zenoth/PTZ/C_PTZ_MakeFocusFar", "puid=P1&idx=1", 201, "P1", ptz("C_PTZ_MakeFocusFar"),
       com_rsp("C_PTZ_MakeFocusFar", ack_param), "[]"},
      {"zoom in", 1, "/zenoth/PTZ/C_PTZ_ZoomInPicture", "puid=P1&idx=1", 201, "P1", ptz("C_PTZ_ZoomInPicture"),
       com_rsp("C_PTZ_ZoomInPicture", ack_param), "[]"},
      {"zoom out", 1, "/zenoth/PTZ/C_PTZ_ZoomOutPicture", "puid=P1&idx=1", 201, "P1", ptz("C_PTZ_ZoomOutPicture"),
       com_rsp("C_PTZ_ZoomOutPicture", ack_param), "[]"},
      {"original preset", 1, "/zenoth/PTZ/C_PTZ_GotoOriginalPresetPos", "puid=P1&idx=1", 201, "P1",
       ptz("C_PTZ_GotoOriginalPresetPos"), com_rsp("C_PTZ_GotoOriginalPresetPos", "<Param><Pos N=\"1\"/></Param>"),
       "[{\"N\":\"1\"}]"},
      {"move to preset", 1, "/zenoth/PTZ/C_PTZ_MoveToPresetPos", "puid=P1&idx=1&presetPos=4", 201, "P1",
       ptz("C_PTZ_MoveToPresetPos", "<Param PresetPos=\"4\"></Param>"), com_rsp("C_PTZ_MoveToPresetPos", ack_param),
       "[]"},
      {"set preset", 1, "/zenoth/PTZ/C_PTZ_SetPresetPos", "puid=P1&idx=0&presetPos=9", 201, "P1",
       ptz("C_PTZ_SetPresetPos", "<Param PresetPos=\"9\"></Param>", 0), com_rsp("C_PTZ_SetPresetPos", ack_param), "[]"},
      {"turn left", 1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=1&motion=left", 201, "P1", ptz("C_PTZ_StartTurnLeft"),
       com_rsp("C_PTZ_StartTurnLeft", ack_param), "[]"},
      {"turn right", 1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=1&motion=right", 201, "P1", ptz("C_PTZ_StartTurnRight"),
       com_rsp("C_PTZ_StartTurnRight", ack_param), "[]"},
      {"turn up", 1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=1&motion=up", 201, "P1", ptz("C_PTZ_StartTurnUp"),
       com_rsp("C_PTZ_StartTurnUp", ack_param), "[]"},
      {"turn down", 1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=1&motion=down", 201, "P1", ptz("C_PTZ_StartTurnDown"),
       com_rsp("C_PTZ_StartTurnDown", ack_param), "[]"},
      {"stop turning", 1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=1&motion=stop", 201, "P1", ptz("C_PTZ_StopTurn"),
       com_rsp("C_PTZ_StopTurn", ack_param), "[]"},
      {"unknown motion: empty OptID", 1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=1&motion=spin", 201, "P1", ptz(""),
       com_rsp("", ack_param), "[]"},

      // --- storage service and device recording -------------------------------------------
      {"stop manual storage", 1, "/zenoth/CSS/C_CSS_StopManualStorage", "id=job-1", 14, "",
       user_req("<Res Type=\"ST\" OptID=\"C_CSS_StopManualStorage\" Idx=\"0\"><Param ID=\"job-1\"></Param></Res>"),
       com_rsp("C_CSS_StopManualStorage", ack_param), "[]"},
      {"start manual storage", 1, "/zenoth/CSS/C_CSS_StartManualStorage",
       "type=1&puid=P1&idx=2&reserveDay=7&fileLength=300&duration=60", 14, "",
       user_req("<Res Type=\"ST\" OptID=\"C_CSS_StartManualStorage\" Idx=\"0\"><Param Reason=\"Manual\" "
                "Duration=\"60\" Type=\"1\" ReserveDay=\"7\" FileLength=\"300\"></Param></Res>",
                "<OSets><Res OID=\"P1\" Type=\"IV\" OType=\"201\" Idx=\"2\"><Param Value=\"0\"></Param></Res>"
                "<Res OID=\"P1\" Type=\"IA\" OType=\"201\" Idx=\"2\"><Param Value=\"0\"></Param></Res></OSets>"),
       com_rsp("C_CSS_StartManualStorage", "<Param ID=\"job-1\"/>"),
       "{\"Type\":\"ST\",\"OptID\":\"C_CSS_StartManualStorage\",\"Idx\":\"0\",\"Error\":\"0\",\"Param\":{\"ID\":\"job-"
       "1\"}}"},
      {"start manual snapshot without puid", 1, "/zenoth/CSS/C_CSS_StartManualSnapshot", "idx=1", 14, "",
       user_req("<Res Type=\"ST\" OptID=\"C_CSS_StartManualSnapshot\" Idx=\"0\"><Param Reason=\"Manual\" "
                "Duration=\"0\" ReserveDay=\"30\" Interval=\"100\"></Param></Res>",
                "<OSets><Res OID=\"\" Type=\"IV\" OType=\"201\" Idx=\"1\"><Param Value=\"0\"></Param></Res></OSets>"),
       com_rsp("C_CSS_StartManualSnapshot", "<Param ID=\"snap-1\"/>"), "{\"ID\":\"snap-1\"}"},
      {"start recording; Error not looked at", 1, "/zenoth/SG/C_SG_StartRecord", "IVIdx=1&duration=30&puid=P1", 201,
       "P1",
       user_req("<Res Type=\"SG\" OptID=\"C_SG_StartRecord\" Idx=\"0\"><Param Reason=\"Manual\" IVIdx=\"1\" "
                "Duration=\"30\"></Param></Res>"),
       com_rsp("C_SG_StartRecord", "<Param FileName=\"r.mp4\"/>", "5"), "[{\"FileName\":\"r.mp4\"}]"},
      {"start snapshot", 1, "/zenoth/SG/C_SG_StartSnapshot", "idx=1&puid=P1", 201, "P1",
       user_req("<Res Type=\"SG\" OptID=\"C_SG_StartSnapshot\" Idx=\"1\"><Param Reason=\"Manual\" IVIdx=\"1\" "
                "Interval=\"6000\" Num=\"1\"></Param></Res>"),
       com_rsp("C_SG_StartSnapshot", ack_param), "[{\"$\":\"\"}]"},
      {"stop recording: empty file-name tail", 1, "/zenoth/SG/C_SG_StopRecord", "IVIdx=2&puid=P1", 201, "P1",
       user_req(
           "<Res Type=\"SG\" OptID=\"C_SG_StopRecord\" Idx=\"2\"><Param FileNameTail=\"\" IVIdx=\"2\"></Param></Res>"),
       com_rsp("C_SG_StopRecord", ""), "[]"},
  };
}

TEST_F(HandlerTest, EachCommandSendsItsRequestAndRepliesWithItsConversion) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // sent() keeps every request a session has made across all rows. Counting it first lets each
    // row check exactly the one request it causes.
    std::size_t before = session(c.mode).sent().size();
    if (!c.request.empty()) session(c.mode).script({0, 0, c.answer});
    std::string status;
    // Passing &status makes ask() also return the HTTP status line. Every row, JSONP and fixed
    // replies included, must answer 200 OK.
    EXPECT_EQ(c.body, ask(c.mode, c.uri, c.query, &status));
    EXPECT_EQ("HTTP/1.1 200 OK", status);
    std::vector<SentRequest> sent = session(c.mode).sent();
    // A row with no request (the fixed group of a device login) proves that the handler answered
    // without sending anything.
    if (c.request.empty()) {
      EXPECT_EQ(before, sent.size());
      continue;
    }
    // This is a fatal assertion because the checks below read sent.back(). Without a new request,
    // that would be an earlier row's request or an empty vector.
    ASSERT_EQ(before + 1, sent.size());
    EXPECT_EQ(c.dst_type, sent.back().dst_type);
    EXPECT_EQ(c.dst_id, sent.back().dst_id);
    // The expected requests have no declaration or whitespace. So this equality also shows that
    // compact() leaves neither in the sent document.
    EXPECT_EQ(c.request, compact(sent.back().text));
    // Position 0 means the raw text starts with the declaration, CRLF included, before any
    // compaction.
    EXPECT_EQ(0u, sent.back().text.find(kDecl));
  }
}

// A plain client (mode 0) is refused by every CAS query, the URI without CAS/ included, whatever
// parameters it gives.
TEST_F(HandlerTest, PlainClientsGetNoPlatformAccessFromTheCasQueries) {
  const char* uris[] = {"/zenoth/CAS/C_CAS_QueryDomainRoad",
                        "/zenoth/CAS/C_CAS_QueryPUIDRes",
                        "/zenoth/C_CAS_QueryPUIDRes",
                        "/zenoth/CAS/C_CAS_QueryPUIDSets",
                        "/zenoth/CAS/C_CAS_QueryPUGroupInfo",
                        "/zenoth/CAS/C_CAS_QueryPUGroupNode",
                        "/zenoth/CAS/C_CAS_QueryPUGroupResource"};
  for (const char* uri : uris) {
    // This refusal has the quoted code "-1" and "msg": "failed". That is the late-reply form, not
    // the bare -1102 form used for missing parameters.
    EXPECT_EQ("{\"errcode\":\"-1\",\"msg\": \"failed\"}", ask(0, uri, "puid=P1&offset=0&count=1")) << uri;
    // With a callback, the same refusal comes wrapped as f('...').
    EXPECT_EQ("f('{\"errcode\":\"-1\",\"msg\": \"failed\"}')", ask(0, uri, "puid=P1&offset=0&count=1&callback=f"))
        << uri;
  }
  // None of the fourteen refusals reached the plain session.
  EXPECT_TRUE(session(0).sent().empty());
}

// Each row leaves out one parameter its handler needs. Every row gets the same bare -1102 reply,
// and no request leaves any session.
TEST_F(HandlerTest, MissingParametersAreRefusedBeforeAnythingIsSent) {
  struct Missing {
    int mode;
    const char* uri;
    const char* query;
  } missing[] = {
      {1, "/zenoth/CAS/C_CAS_QueryPUIDRes", "doMainRoad=X"},
      {2, "/zenoth/CAS/C_CAS_QueryPUIDSets", "offset=0"},
      {0, "/zenoth/CAS/C_CAS_QueryPUGroupNode", "count=1"},  // parameters come before the mode
      {2, "/zenoth/CAS/C_CAS_QueryPUGroupResource", "count=1"},
      {1, "/zenoth/CSS/C_CSS_QueryStorageFiles", "begin=1&end=2&puid=P1&idx=0&offset=0&count=1"},  // no type
      {1, "/zenoth/GPS/C_GS_QueryHistoryGPSData", "idx=0&begin=1&end=2&offset=0&count=1"},
      {1, "/zenoth/SG/C_SG_QueryRecordFiles", "begin=1&end=2&puid=P1&idx=0&offset=0"},
      {1, "/zenoth/PTZ/C_PTZ_ZoomInPicture", "puid=P1"},
      {1, "/zenoth/PTZ/C_PTZ_MoveToPresetPos", "puid=P1&idx=0"},
      {1, "/zenoth/PTZ/C_PTZ_SetPresetPos", "idx=0&presetPos=1"},
      {1, "/zenoth/PTZ/C_PTZ_Turn", "puid=P1&idx=0"},
      {1, "/zenoth/CSS/C_CSS_StopManualStorage", ""},
      {1, "/zenoth/CSS/C_CSS_StartManualStorage", "type=1&puid=P1&idx=0&reserveDay=1&fileLength=1"},
      {1, "/zenoth/CSS/C_CSS_StartManualSnapshot", "puid=P1"},
      {1, "/zenoth/SG/C_SG_StartRecord", "IVIdx=0&puid=P1"},
      {1, "/zenoth/SG/C_SG_StartSnapshot", "idx=0"},
      {1, "/zenoth/SG/C_SG_StopRecord", "puid=P1"},
      {1, "/zenoth/RawRequest", "dstType=201&dstID=P1"},
      {1, "/zenoth/RawRequest", "xml=%3CM%2F%3E"},
  };
  for (const Missing& m : missing) {
    // This reply has a numeric -1102 and "msg": "err". It differs from the quoted code and
    // "failed" of the late-reply form.
    EXPECT_EQ("{\"errcode\": -1102,\"msg\": \"err\"}", ask(m.mode, m.uri, m.query)) << m.uri << "?" << m.query;
  }
  // All three sessions are checked because the rows use modes 0, 1 and 2.
  for (int mode = 0; mode < 3; ++mode) EXPECT_TRUE(session(mode).sent().empty()) << mode;
}

// RawRequest sends the page's xml parameter unchanged to the dstType/dstID it names. It returns
// the platform's answer text as it is, with no conversion.
TEST_F(HandlerTest, RawRequestSendsThePageDocumentAndAnswersVerbatim) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComReq\"><C Type=\"C\"><Res Type=\"SG\" "
      "OptID=\"C_SG_Anything\" Idx=\"0\"><Param A=\"&amp;\"/></Res></C></M>";
  const std::string answer =
      std::string(kDecl) + "<M Type=\"ComRsp\">\r\n <C SPError=\"0\"><Res Error=\"0\"/></C>\r\n</M>\r\n";
  // The answer keeps its declaration and CRLFs. The reply must equal it byte for byte.
  session(1).script({0, 0, answer});
  // The document is URL-encoded, so its &amp; and quotes reach the session intact.
  EXPECT_EQ(answer, ask(1, "/zenoth/RawRequest", "dstType=201&dstID=P1&xml=" + url_encode(doc)));
  // An answer that is not XML is still passed through, since nothing parses it.
  session(1).script({0, 0, "not even XML 'quoted'\n"});
  // In JSONP form, each single quote and the newline are escaped with a backslash. So not even XML
  // 'quoted' followed by a newline becomes cb('not even XML \'quoted\'\n').
  EXPECT_EQ("cb('not even XML \\'quoted\\'\\n')", ask(1, "/zenoth/RawRequest", "dstType=14&xml=x&callback=cb"));
  std::vector<SentRequest> sent = session(1).sent();
  // Both requests went through session 1, in the order asked.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(201, sent[0].dst_type);
  EXPECT_EQ("P1", sent[0].dst_id);
  // The decoded document reaches the session exactly as the page wrote it, declaration included.
  EXPECT_EQ(doc, sent[0].text);
  EXPECT_EQ(14, sent[1].dst_type);
  // Without dstID the request goes to an empty destination id.
  EXPECT_EQ("", sent[1].dst_id);
  // The xml value "x" is sent as is; the handler does not check that it is XML.
  EXPECT_EQ("x", sent[1].text);
}

}  // namespace
}  // namespace gwtest
