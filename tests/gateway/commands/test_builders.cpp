// Every platform command the gateway builds, byte for byte, and read back by a real XML
// parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gwcommands/builders.h"
#include "gwxml/xml_dom.h"
#include "py_check.h"

namespace {

using namespace gw;

// Origin shared by most rows: its first field appears as Prio="1" and its second as EPID="E1" in
// the C opener, which is com()'s default c_open, so changing either field means changing that
// default too.
const RequestOrigin kOrigin{1, "E1"};

// The declaration line, then each line, every one ended by CR LF.
std::string doc(const std::vector<std::string>& lines) {
  // Every expected text starts with this exact declaration and its CR LF, so a builder that wrote
  // LF only or another declaration fails every row of GoldenTexts.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  // With an empty vector only the declaration remains; lines are kept as given, so the goldens
  // spell out the builder's one-space-per-level indentation.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// One row of the table: the builder call to run, and what the request it returns must carry.
struct Golden {
  // Scoped-trace label in GoldenTexts and file stem, plus .xml, in the Python check; names must
  // differ, because a repeated name would overwrite the earlier entry in the files map.
  const char* name;
  // Called afresh by each test that walks the table, so every test gets its own request object.
  std::function<RequestPtr()> build;
  // Compared with the request's dst_type; it follows the builder family, e.g. 3 for every CAS row
  // and 201 for the PTZ, config and SG rows.
  int dst_type;
  // Empty except in rows with dst_type 201, where it is the PU id given to the builder; other rows
  // that pass PU1 expect an empty dst_id, and the id appears only as OID inside OSets.
  const char* dst_id;
  // Body lines without the declaration; doc() adds that and each line end.
  std::vector<std::string> lines;
};

// ComReq lines around one Res: the M and C openers, the Res lines, the closers.
std::vector<std::string> com(const std::vector<std::string>& res_lines, const std::vector<std::string>& after_c = {},
                             const std::string& c_open = " <C Type=\"C\" Prio=\"1\" EPID=\"E1\">") {
  // The C opener is a parameter because config reads use Type="G" and an origin with an empty EPID
  // drops that attribute.
  std::vector<std::string> lines{"<M Type=\"ComReq\">", c_open};
  lines.insert(lines.end(), res_lines.begin(), res_lines.end());
  lines.push_back(" </C>");
  // after_c goes between </C> and </M>, where the OSets block of the storage, GPS and scheduler
  // commands sits.
  lines.insert(lines.end(), after_c.begin(), after_c.end());
  lines.push_back("</M>");
  return lines;
}

// Shape shared by the plain PTZ commands: one PTZ Res with the given OptID and Idx and an empty
// Param element.
std::vector<std::string> ptz(const std::string& command, int idx) {
  // std::to_string writes Idx as plain decimal, so a negative index would appear with its minus
  // sign.
  return com({"  <Res Type=\"PTZ\" OptID=\"" + command + "\" Idx=\"" + std::to_string(idx) + "\">",
              "   <Param></Param>", "  </Res>"});
}

// A function-local static, so the table is built once on first use and both table-driven tests
// walk the same rows in the same order.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> table = {
      {"cas_domain_road",
       [] { return make_cas_request("C_CAS_QueryDomainRoad", "", {}); },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryDomainRoad\"></C>", "</M>"}},
      {"cas_attrs_on_c",
       [] {
         // Attributes are passed b before a, but the golden expects a="1" b="2": attributes given
         // this way come out sorted by name, not in call order.
         return make_cas_request("C_X", "", {{"b", "2"}, {"a", "1"}});
       },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_X\" a=\"1\" b=\"2\"></C>", "</M>"}},
      // Names are never escaped, so what is not a name stays out.
      {"cas_bad_names",
       [] {
         // Of the three attributes only a survives; the name holding quote and angle characters
         // and the empty name are dropped, not written.
         return make_cas_request("C_X", "", {{"a", "1"}, {"b\"><x y=\"", "2"}, {"", "3"}});
       },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_X\" a=\"1\"></C>", "</M>"}},
      {"cas_bad_child_name",
       [] {
         // With an empty second argument the attributes land on C (previous row); here the second
         // argument names a child, and since it is not a valid name, the child and the a attribute
         // it would carry are both left out.
         return make_cas_request("C_X", "P><Q", {{"a", "1"}});
       },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_X\"></C>", "</M>"}},
      {"cas_puid_sets",
       [] { return make_query_puid_sets("X", 0, 10); },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUIDSets\">",
        "  <PUIDSets Count=\"10\" DomainRoad=\"X\" Offset=\"0\"></PUIDSets>", " </C>", "</M>"}},
      // Page text is data: markup characters come out as references.
      {"cas_puid_sets_escaped",
       [] { return make_query_puid_sets("a\"<b>&c", 0, 1); },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUIDSets\">",
        "  <PUIDSets Count=\"1\" DomainRoad=\"a&quot;&lt;b&gt;&amp;c\" Offset=\"0\"></PUIDSets>", " </C>", "</M>"}},
      {"cas_puid_res",
       [] {
         // Each PUID becomes element text, so the angle brackets in P<2> come out as &lt; and &gt;
         // while P1 is copied as is; the Python test checks that P<2> reads back unchanged.
         return make_query_puid_res({"P1", "P<2>"});
       },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUIDRes\">", "  <PUID>P1</PUID>",
        "  <PUID>P&lt;2&gt;</PUID>", " </C>", "</M>"}},
      {"cas_group_node",
       [] { return make_query_pu_group_node(5, 20); },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUGroupNode\">",
        "  <PUGroup Count=\"20\" Offset=\"5\"></PUGroup>", " </C>", "</M>"}},
      {"cas_group_resource",
       [] { return make_query_pu_group_resource(0, 7); },
       3,
       "",
       {"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUGroupResource\">",
        "  <PUGroup Count=\"7\" Offset=\"0\"></PUGroup>", " </C>", "</M>"}},
      {"css_download", [] { return make_css_download_file(kOrigin, "F1", "/p/a.jpg", "10.0.0.1", "T2", 0, -1, 9000); },
       14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_DownloadFile\" Idx=\"0\">",
            "   <Param ID=\"F1\" Pathname=\"/p/a.jpg\" IP=\"10.0.0.1\" Token=\"T2\" Offset=\"0\" "
            "Length=\"-1\" Port=\"9000\"></Param>",
            "  </Res>"})},
      {"css_vod", [] { return make_css_vod_file(kOrigin, "/p/v.mp4", "F1", 30, 1000, "10.0.0.1", "T2", 9000); }, 14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_VODFile\" Idx=\"0\">",
            "   <Param Pathname=\"/p/v.mp4\" Direction=\"1\" ID=\"F1\" Start=\"30\" Duration=\"0\" "
            "Rate=\"1000\" IP=\"10.0.0.1\" Token=\"T2\" Port=\"9000\"></Param>",
            "  </Res>"})},
      {"css_stop_storage", [] { return make_css_stop_manual_storage(kOrigin, "J1"); }, 14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_StopManualStorage\" Idx=\"0\">", "   <Param ID=\"J1\"></Param>",
            "  </Res>"})},
      {"css_start_storage", [] { return make_css_start_manual_storage(kOrigin, "Manual", 60, 1, 30, 100, "PU1", 2); },
       14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_StartManualStorage\" Idx=\"0\">",
            "   <Param Reason=\"Manual\" Duration=\"60\" Type=\"1\" ReserveDay=\"30\" "
            "FileLength=\"100\"></Param>",
            "  </Res>"},
           {" <OSets>", "  <Res OID=\"PU1\" Type=\"IV\" OType=\"201\" Idx=\"2\">", "   <Param Value=\"0\"></Param>",
            "  </Res>", "  <Res OID=\"PU1\" Type=\"IA\" OType=\"201\" Idx=\"2\">", "   <Param Value=\"0\"></Param>",
            "  </Res>", " </OSets>"})},
      {"css_start_snapshot", [] { return make_css_start_manual_snapshot(kOrigin, "Manual", "", 0); }, 14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_StartManualSnapshot\" Idx=\"0\">",
            "   <Param Reason=\"Manual\" Duration=\"0\" ReserveDay=\"30\" Interval=\"100\"></Param>", "  </Res>"},
           {" <OSets>", "  <Res OID=\"\" Type=\"IV\" OType=\"201\" Idx=\"0\">", "   <Param Value=\"0\"></Param>",
            "  </Res>", " </OSets>"})},
      // Times are unsigned: a page's -1 goes out as 4294967295.
      {"css_storage_files",
       [] {
         // The single reason "1" yields one Reason child, so Param opens and closes on separate
         // lines; in the next row an empty reason list gives a one-line <Param ...></Param>.
         return make_css_query_storage_files(kOrigin, 0, 20, 100, static_cast<uint32_t>(-1), 1, {"1"}, {{"PU1", 0}});
       },
       14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_QueryStorageFiles\" Idx=\"0\">",
            "   <Param Offset=\"0\" Count=\"20\" Begin=\"100\" End=\"4294967295\" Type=\"1\">",
            "    <Reason>1</Reason>", "   </Param>", "  </Res>"},
           {" <OSets>", "  <Res OID=\"PU1\" Type=\"IV\" OType=\"201\" Idx=\"0\"></Res>", " </OSets>"})},
      {"css_storage_files_no_reason",
       [] {
         // Arguments 1 to 5 differ so that a swapped Offset, Count, Begin, End or Type shows up; 6
         // is the source's Idx and lands only on the OSets Res, while the ST Res keeps Idx 0.
         return make_css_query_storage_files(kOrigin, 1, 2, 3, 4, 5, {}, {{"PU1", 6}});
       },
       14, "",
       com({"  <Res Type=\"ST\" OptID=\"C_CSS_QueryStorageFiles\" Idx=\"0\">",
            "   <Param Offset=\"1\" Count=\"2\" Begin=\"3\" End=\"4\" Type=\"5\"></Param>", "  </Res>"},
           {" <OSets>", "  <Res OID=\"PU1\" Type=\"IV\" OType=\"201\" Idx=\"6\"></Res>", " </OSets>"})},
      {"gs_history",
       [] {
         // The second argument sets the ST Res Idx (0 in the next row); an empty source list there
         // drops the whole OSets block rather than writing an empty one.
         return make_gs_query_history_gps(kOrigin, 3, 0, 10, 1, 2, {{"PU1", 3}});
       },
       33, "",
       com({"  <Res Type=\"ST\" OptID=\"C_GS_QueryHistoryGPSData\" Idx=\"3\">",
            "   <Param Offset=\"0\" Count=\"10\" Begin=\"1\" End=\"2\"></Param>", "  </Res>"},
           {" <OSets>", "  <Res OID=\"PU1\" Type=\"GPS\" OType=\"201\" Idx=\"3\"></Res>", " </OSets>"})},
      {"gs_history_no_sources", [] { return make_gs_query_history_gps(kOrigin, 0, 0, 10, 1, 2, {}); }, 33, "",
       com({"  <Res Type=\"ST\" OptID=\"C_GS_QueryHistoryGPSData\" Idx=\"0\">",
            "   <Param Offset=\"0\" Count=\"10\" Begin=\"1\" End=\"2\"></Param>", "  </Res>"})},
      {"ec_sub_domain_road", [] { return make_ec_request(kOrigin, "C_EC_QuerySubDomainRoad", {}); }, 24, "",
       com({"  <Res Type=\"ST\" OptID=\"C_EC_QuerySubDomainRoad\" Idx=\"0\">", "   <Param></Param>", "  </Res>"})},
      {"ec_user_devices", [] { return make_ec_query_user_devices(kOrigin, 0, 10, "R"); }, 24, "",
       com({"  <Res Type=\"ST\" OptID=\"C_EC_QueryUserDevices\" Idx=\"0\">",
            "   <Param Count=\"10\" DomainRoad=\"R\" Offset=\"0\"></Param>", "  </Res>"})},
      {"ec_device_group", [] { return make_ec_query_device_group(kOrigin, "R", 0, 10, 1); }, 24, "",
       com({"  <Res Type=\"ST\" OptID=\"C_EC_QueryDeviceGroup\" Idx=\"0\">",
            "   <Param Count=\"10\" DomainRoad=\"R\" Mode=\"1\" Offset=\"0\"></Param>", "  </Res>"})},
      {"ec_group_resource", [] { return make_ec_query_device_group_resource(kOrigin, "", 4, 8); }, 24, "",
       com({"  <Res Type=\"ST\" OptID=\"C_EC_QueryDeviceGroupResouce\" Idx=\"0\">",
            "   <Param Count=\"8\" DomainRoad=\"\" Offset=\"4\"></Param>", "  </Res>"})},
      {"ec_puid_res", [] { return make_ec_query_puid_res(kOrigin, "R", {"PU1"}); }, 24, "",
       com({"  <Res Type=\"ST\" OptID=\"C_EC_QueryPUIDRes\" Idx=\"0\">", "   <Param doMainRoad=\"R\">",
            "    <PUID>PU1</PUID>", "   </Param>", "  </Res>"})},
      {"ptz_zoom_in", [] { return make_ptz_command(kOrigin, "PU1", "C_PTZ_ZoomInPicture", 1); }, 201, "PU1",
       ptz("C_PTZ_ZoomInPicture", 1)},
      {"ptz_move_to_preset", [] { return make_ptz_move_to_preset(kOrigin, "PU1", 0, 5); }, 201, "PU1",
       com({"  <Res Type=\"PTZ\" OptID=\"C_PTZ_MoveToPresetPos\" Idx=\"0\">", "   <Param PresetPos=\"5\"></Param>",
            "  </Res>"})},
      {"ptz_set_preset", [] { return make_ptz_set_preset(kOrigin, "PU1", 2, -3); }, 201, "PU1",
       com({"  <Res Type=\"PTZ\" OptID=\"C_PTZ_SetPresetPos\" Idx=\"2\">", "   <Param PresetPos=\"-3\"></Param>",
            "  </Res>"})},
      {"ptz_turn_left", [] { return make_ptz_turn(kOrigin, "PU1", 0, "left"); }, 201, "PU1",
       ptz("C_PTZ_StartTurnLeft", 0)},
      {"ptz_turn_right", [] { return make_ptz_turn(kOrigin, "PU1", 0, "right"); }, 201, "PU1",
       ptz("C_PTZ_StartTurnRight", 0)},
      {"ptz_turn_up", [] { return make_ptz_turn(kOrigin, "PU1", 0, "up"); }, 201, "PU1", ptz("C_PTZ_StartTurnUp", 0)},
      {"ptz_turn_down", [] { return make_ptz_turn(kOrigin, "PU1", 0, "down"); }, 201, "PU1",
       ptz("C_PTZ_StartTurnDown", 0)},
      {"ptz_turn_stop", [] { return make_ptz_turn(kOrigin, "PU1", 0, "stop"); }, 201, "PU1", ptz("C_PTZ_StopTurn", 0)},
      {"ptz_turn_unknown", [] { return make_ptz_turn(kOrigin, "PU1", 1, "Left"); }, 201, "PU1", ptz("", 1)},
      {"get_config", [] { return make_get_config(kOrigin, "PU1", "F_IV_Encoder", 1); }, 201, "PU1",
       com({"  <Res Type=\"IV\" OptID=\"F_IV_Encoder\" Idx=\"1\" Stream=\"0\">", "   <Param></Param>", "  </Res>"}, {},
           " <C Type=\"G\" Prio=\"1\" EPID=\"E1\">")},
      {"sg_start_record", [] { return make_sg_start_record(kOrigin, "PU1", "Manual", 1, 60); }, 201, "PU1",
       com({"  <Res Type=\"SG\" OptID=\"C_SG_StartRecord\" Idx=\"0\">",
            "   <Param Reason=\"Manual\" IVIdx=\"1\" Duration=\"60\"></Param>", "  </Res>"})},
      {"sg_start_snapshot", [] { return make_sg_start_snapshot(kOrigin, "PU1", "Manual", 2); }, 201, "PU1",
       com({"  <Res Type=\"SG\" OptID=\"C_SG_StartSnapshot\" Idx=\"2\">",
            "   <Param Reason=\"Manual\" IVIdx=\"2\" Interval=\"6000\" Num=\"1\"></Param>", "  </Res>"})},
      {"sg_stop_record", [] { return make_sg_stop_record(kOrigin, "PU1", "", 1); }, 201, "PU1",
       com({"  <Res Type=\"SG\" OptID=\"C_SG_StopRecord\" Idx=\"1\">",
            "   <Param FileNameTail=\"\" IVIdx=\"1\"></Param>", "  </Res>"})},
      {"sg_record_files",
       [] {
         // Each reason gets its own Reason element inside ReasonSets; unlike the CSS query, an
         // empty list still writes an empty ReasonSets, as the next row shows with distinct values
         // 1 to 6 for Idx through End.
         return make_sg_query_record_files(kOrigin, "PU1", "OR", 0, 0, 10, 0, 1, 2, {"A", "B"});
       },
       201, "PU1",
       com({"  <Res Type=\"SG\" OptID=\"C_SG_QueryRecordFiles\" Idx=\"0\">",
            "   <Param LogicMode=\"OR\" Idx=\"0\" Offset=\"0\" Count=\"10\" Type=\"0\" Begin=\"1\" "
            "End=\"2\">",
            "    <ReasonSets>", "     <Reason>A</Reason>", "     <Reason>B</Reason>", "    </ReasonSets>",
            "   </Param>", "  </Res>"})},
      {"sg_record_files_no_reason",
       [] { return make_sg_query_record_files(kOrigin, "PU1", "OR", 1, 2, 3, 4, 5, 6, {}); }, 201, "PU1",
       com({"  <Res Type=\"SG\" OptID=\"C_SG_QueryRecordFiles\" Idx=\"0\">",
            "   <Param LogicMode=\"OR\" Idx=\"1\" Offset=\"2\" Count=\"3\" Type=\"4\" Begin=\"5\" "
            "End=\"6\">",
            "    <ReasonSets></ReasonSets>", "   </Param>", "  </Res>"})},
      {"start_stream", [] { return make_start_stream(kOrigin, "PU1", "IV", 0, 0); }, 5, "",
       com({"  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartStream\" Idx=\"0\" Stream=\"0\">",
            "   <Param TransMode=\"AUTO\"></Param>", "  </Res>"},
           {" <OSets>", "  <Res OType=\"201\" OID=\"PU1\" Type=\"IV\" Idx=\"0\"></Res>", " </OSets>"})},
      {"start_stream_no_stream", [] { return make_start_stream(kOrigin, "PU1", "IV", 2, -1); }, 5, "",
       com({"  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartStream\" Idx=\"0\">", "   <Param TransMode=\"AUTO\"></Param>",
            "  </Res>"},
           {" <OSets>", "  <Res OType=\"201\" OID=\"PU1\" Type=\"IV\" Idx=\"2\"></Res>", " </OSets>"})},
      {"start_talk", [] { return make_start_talk(kOrigin, "PU1"); }, 5, "",
       com({"  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartTalk\" Idx=\"0\" Stream=\"0\">", "   <Param></Param>",
            "  </Res>"},
           {" <OSets>", "  <Res OType=\"201\" OID=\"PU1\" Type=\"OA\" Idx=\"0\"></Res>", " </OSets>"})},
      {"token_pair", [] { return make_request_token_pair(kOrigin); }, 5, "",
       com({"  <Res Type=\"ST\" OptID=\"C_SCHEDULER_RequestTokenPair\" Idx=\"0\" Stream=\"0\">", "   <Param></Param>",
            "  </Res>"})},
      {"token_pair_no_epid",
       [] {
         // Priority 3 appears as Prio="3", and the empty EPID leaves the attribute out instead of
         // writing EPID="".
         return make_request_token_pair(RequestOrigin{3, ""});
       },
       5, "",
       com({"  <Res Type=\"ST\" OptID=\"C_SCHEDULER_RequestTokenPair\" Idx=\"0\" Stream=\"0\">", "   <Param></Param>",
            "  </Res>"},
           {}, " <C Type=\"C\" Prio=\"3\">")},
      {"open_channel",
       [] {
         // Options are given as Name, Direction, Speed, StartTime, but the golden lists them
         // sorted by name; they go on the SG target Res inside OSets, while the ST Res keeps an
         // empty Param.
         return make_open_channel(kOrigin, "PU1", "C_SG_VODFile_PushMode",
                                  {{"Name", "/r/1.mp4"}, {"Direction", "1"}, {"Speed", "-2"}, {"StartTime", "0"}});
       },
       5, "",
       com({"  <Res Type=\"ST\" OptID=\"C_SCHEDULER_OpenChannel\" Idx=\"0\" Stream=\"0\">", "   <Param></Param>",
            "  </Res>"},
           {" <OSets>",
            "  <Res OType=\"201\" OID=\"PU1\" Type=\"SG\" Idx=\"0\" CType=\"C\" "
            "OptID=\"C_SG_VODFile_PushMode\">",
            "   <Param Direction=\"1\" Name=\"/r/1.mp4\" Speed=\"-2\" StartTime=\"0\"></Param>", "  </Res>",
            " </OSets>"})},
  };
  return table;
}

// Byte-for-byte check of every row: routing fields, the request text and the still-empty response.
TEST(Builders, GoldenTexts) {
  for (const Golden& g : goldens()) {
    // All rows share the EXPECT lines below, so this label names the row of each failure.
    SCOPED_TRACE(g.name);
    RequestPtr r = g.build();
    // ASSERT ends the test at the first null request, because every later line dereferences r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dst_type, g.dst_type);
    EXPECT_EQ(r->dst_id, g.dst_id);
    // trans_id is expected to be 0 straight out of every builder.
    EXPECT_EQ(r->trans_id, 0u);
    // Exact string equality: whitespace, attribute order, quoting and line ends all count.
    EXPECT_EQ(r->request, doc(g.lines));
    // A freshly built request has no response text yet.
    EXPECT_TRUE(r->response.empty());
  }
}

// Sends every row's text through Python's XML parser in one batch instead of one run per row.
TEST(Builders, EveryCommandParsesInARealXmlParser) {
  std::map<std::string, std::string> files;
  // The .xml suffix makes the check script parse the text as XML, as py_check.h states.
  for (const Golden& g : goldens()) files[std::string(g.name) + ".xml"] = g.build()->request;
  // One Python run for the whole table; results come back keyed by the same file names.
  const auto results = gwtest::check_with_python(files);
  for (const Golden& g : goldens()) {
    const std::string name = std::string(g.name) + ".xml";
    // ASSERT stops here when a name is missing, before at() would throw std::out_of_range.
    ASSERT_TRUE(results.count(name)) << name;
    // Only the OK/ERR prefix is checked; on failure the streamed text shows the parser's reason.
    EXPECT_EQ(results.at(name).substr(0, 3), "OK ") << name << ": " << results.at(name);
  }
  // The escaped page text reads back as exactly what the page sent.
  EXPECT_NE(results.at("cas_puid_sets_escaped.xml").find(R"("DomainRoad":"a\"<b>&c")"), std::string::npos)
      << results.at("cas_puid_sets_escaped.xml");
  // The expected fragment is the script's JSON for the second PUID element: its name, an empty
  // attribute object and its text with &lt; and &gt; decoded back to the original characters.
  EXPECT_NE(results.at("cas_puid_res.xml").find(R"(["PUID",{},"P<2>"])"), std::string::npos)
      << results.at("cas_puid_res.xml");
}

// Builds the expected text with the same doc() helper, so any cut, repeated or stray byte after
// the buffer grows shows up as a mismatch.
TEST(Builders, OversizedDocumentGrowsTheBufferUntilItFits) {
  // Far beyond the first 10240-byte buffer: the text must come out whole.
  std::vector<std::string> puids;
  // Each line is 22 bytes plus 1 to 4 digits, so the 2000 lines come to 50890 bytes, well past
  // 40000 and the first 10240-byte buffer.
  for (int i = 0; i < 2000; ++i) puids.push_back("PUID-" + std::to_string(i));
  RequestPtr r = make_query_puid_res(puids);
  std::vector<std::string> lines{"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUIDRes\">"};
  for (const std::string& p : puids) lines.push_back("  <PUID>" + p + "</PUID>");
  lines.push_back(" </C>");
  lines.push_back("</M>");
  // Whole-text equality catches a tail that was cut off or written twice while the buffer grew.
  EXPECT_EQ(r->request, doc(lines));
  EXPECT_GT(r->request.size(), 40000u);
  // The writer's terminating NUL must not end up inside the returned string.
  EXPECT_EQ(r->request.find('\0'), std::string::npos);
}

TEST(Builders, DocumentExactlyFillingTheFirstBufferIsRedone) {
  // Text plus its NUL exactly 10240 bytes: the writer's count equals the buffer size,
  // which must be read as "did not fit" and retried, not cut by one byte.
  const std::string head =
      doc({"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUIDRes\">", "  <PUID></PUID>", " </C>", "</M>"});
  // The PUID takes the remaining room: head.size() plus this length is 10239 bytes of text, which
  // with the NUL fills exactly 10240.
  const std::string puid(10240 - 1 - head.size(), 'p');
  RequestPtr r = make_query_puid_res({puid});
  // 10239 is the whole text; a shorter string means the exact-fit case was taken as fitting.
  EXPECT_EQ(r->request.size(), 10239u);
  EXPECT_EQ(r->request, doc({"<M Type=\"CusReq\">", " <C Type=\"C\" OptID=\"C_CAS_QueryPUIDRes\">",
                             "  <PUID>" + puid + "</PUID>", " </C>", "</M>"}));
}

// set_received_text copies at most the given length, stops earlier at a NUL and replaces what out
// held.
TEST(Builders, ReceivedTextStopsAtTheFirstNul) {
  std::string out = "old";
  const char data[] = {'<', 'M', '/', '>', '\0', 'x', 'y'};
  // sizeof data is 7, but the NUL at index 4 ends the copy, so x and y never arrive.
  set_received_text(out, data, sizeof data);
  EXPECT_EQ(out, "<M/>");
  // A length of 3 stops before the NUL and takes only the first three characters.
  set_received_text(out, data, 3);
  EXPECT_EQ(out, "<M/");
  // A null pointer gives an empty string whatever the length, clearing the earlier value.
  set_received_text(out, nullptr, 5);
  EXPECT_EQ(out, "");
}

}  // namespace
