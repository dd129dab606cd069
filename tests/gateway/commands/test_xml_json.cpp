// Conversions of platform answers into the page's JSON: expected values, and every output
// read by a real JSON parser.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gwcommands/readers.h"
#include "gwcommands/xml_json.h"
#include "py_check.h"

namespace {

using namespace gw;

using Convert = std::function<int(const std::string&, std::string&)>;

// Applies an element conversion to the root of the given XML.
Convert on_root(std::string (*fn)(const XmlElement*)) {
  // Wraps an element converter so it has the same (text, json) to code signature as the readers
  // and can sit in the same table.
  return [fn](const std::string& xml, std::string& json) {
    XmlDocument d;
    // -99 means the test input itself did not parse; no row expects it, so a broken fixture shows
    // up as a code mismatch.
    if (!d.parse(nullptr, 0, xml.data(), static_cast<uint32_t>(xml.size()))) return -99;
    // json is written only after a successful parse, so the "-" preset in ExpectedValues survives
    // a failure.
    json = fn(d.root());
    return 0;
  };
}

// C element with SPError 0 inside M, with no declaration, around the given content.
std::string ok_answer(const std::string& c_content) {
  return "<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\">" + c_content + "</C></M>";
}

// Puts the content inside the Param of a Res with Error 0.
std::string param_answer(const std::string& param_content) {
  return ok_answer("<Res Type=\"ST\" Error=\"0\"><Param>" + param_content + "</Param></Res>");
}

// A row used by both tests: converter, input, expected return code and expected JSON.
struct Case {
  const char* name;
  Convert convert;
  std::string input;
  int code;
  std::string json;  // expected text; unchanged ("-") when the code is not 0
};

// Attributes become string members and element text goes under "$"; all children share one array
// named after the first child, so Y files under X, and <C></C> gives {"$":""} where <B/> gives {}.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Generic conversions.
      {"obj_basic", on_root(xml_to_json_text), "<A x=\"1\"><B/><C></C></A>", 0, R"({"x":"1","B":[{},{"$":""}]})"},
      {"obj_text_escaped", on_root(xml_to_json_text), "<A>q \"x\" \\ /\ta\nb&amp;</A>", 0,
       R"({"$":"q \"x\" \\ /\ta\nb&"})"},
      {"obj_nested", on_root(xml_to_json_text), "<R a=\"1\"><P><Q z=\"2\"/></P><P/></R>", 0,
       R"({"a":"1","P":[{"Q":[{"z":"2"}]},{}]})"},
      {"obj_first_child_names_array", on_root(xml_to_json_text), "<R><X/><Y t=\"1\"/></R>", 0,
       R"({"X":[{},{"t":"1"}]})"},
      {"obj_utf8", on_root(xml_to_json_text), "<A n=\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"/>", 0,
       "{\"n\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"}"},
      {"obj_not_utf8", on_root(xml_to_json_text), "<A n=\"a\xFF\xC3\" m=\"\xED\xA0\x80\">\xC0\xAF</A>", 0,
       "{\"$\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"n\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"m\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"array_children", on_root(xml_children_to_json_text), "<R><X a=\"1\"/><Y>t</Y></R>", 0,
       R"([{"a":"1"},{"$":"t"}])"},
      {"array_no_children", on_root(xml_children_to_json_text), "<R a=\"1\">t</R>", 0, "[]"},
      {"flat_one_child", on_root(xml_to_json_flat_text), "<Res Type=\"ST\" Error=\"0\"><Param ID=\"J1\"/></Res>", 0,
       R"({"Type":"ST","Error":"0","Param":{"ID":"J1"}})"},
      {"flat_nested", on_root(xml_to_json_flat_text), "<Res><Param><X/></Param></Res>", 0, R"({"Param":{"X":{}}})"},
      // Several children keep the array, so the text is still JSON.
      {"flat_several_children", on_root(xml_to_json_flat_text), "<Res><Param A=\"1\"/><Param A=\"2\"/></Res>", 0,
       R"({"Param":[{"A":"1"},{"A":"2"}]})"},

      // Readers.
      {"generic_one_child", read_generic_reply, ok_answer("<Res Error=\"0\" A=\"1\"><Param/></Res>"), 0,
       R"({"Error":"0","A":"1","Param":[{}]})"},
      {"generic_two_res", read_generic_reply, ok_answer("<Res Error=\"0\" A=\"1\"/><Res Error=\"0\" A=\"2\"/>"), 0,
       R"([{"Error":"0","A":"1"},{"Error":"0","A":"2"}])"},
      {"generic_no_children", read_generic_reply, ok_answer(""), 0, "[]"},
      {"generic_sp_error", read_generic_reply, "<M><C SPError=\"21\"><Res/></C></M>", 21, "-"},
      {"generic_not_xml", read_generic_reply, "<M><C", -1102, "-"},
      {"param_children", read_param_children, param_answer("<Preset N=\"1\"/><Preset N=\"2\">x</Preset>"), 0,
       R"([{"N":"1"},{"$":"x","N":"2"}])"},
      {"param_children_no_param", read_param_children, ok_answer("<Res Error=\"0\"/>"), 0, "[]"},
      {"param_children_error", read_param_children, ok_answer("<Res Error=\"8\"><Param/></Res>"), 8, "-"},
      // The device's record answers are taken without looking at Error.
      {"res_children_ignores_error", read_res_children, ok_answer("<Res Error=\"9\"><Param a=\"1\"/><X/></Res>"), 0,
       R"([{"a":"1"},{}])"},
      {"res_children_no_res", read_res_children, ok_answer(""), 0, "[]"},
      {"storage_files", read_storage_files, param_answer("<File Name=\"a\"/><File Name=\"b\"/>"), 0,
       R"({"File":[{"Name":"a"},{"Name":"b"}]})"},
      {"storage_files_no_param", read_storage_files, ok_answer("<Res Error=\"0\"/>"), 0, R"({"File":[]})"},
      {"storage_files_error", read_storage_files, ok_answer("<Res/>"), -1, "-"},

      // Device-mode converters: only the named children, missing attributes empty.
      {"ec_domain_roads", read_ec_domain_roads,
       param_answer("<Domain RoadName=\"North\" Road=\"r1\"/><Other/><Domain Road=\"r2\"/>"), 0,
       R"([{"$":"","Name":"North","ID":"r1"},{"$":"","Name":"","ID":"r2"}])"},
      {"ec_user_devices", read_ec_user_devices,
       param_answer("<Device PUID=\"PU1\" Name=\"Cam\" OnlineFlag=\"1\" Mode=\"M7\"/>"), 0,
       R"([{"$":"PU1","AllowFlag":"","Longitude":"","Latitude":"","Remark":"","Name":"Cam",)"
       R"("Description":"","Enable":"1","OnlineFlag":"1","Model":"M7","Type":"","ProducerID":"",)"
       R"("HardType":"","HardwareVersion":"","SoftwareVersion":"","DeviceID":""}])"},
      {"ec_device_groups", read_ec_device_groups,
       param_answer("<GroupNode Index=\"3\" Name=\"G\" ParentIndex=\"0\" Sort=\"2\"/>"), 0,
       R"([{"$":"","Index":"3","Name":"G","ParentNode_Index":"0","Remark":"","No":"2"}])"},
      {"ec_group_resources", read_ec_group_resources,
       param_answer("<Res PUID=\"PU1\" OnlineFlag=\"0\" Name=\"N\" NodeIndex=\"3\"/>"), 0,
       R"([{"$":"","PUID":"PU1","Type":"ST","Idx":"0","OnlineFlag":"0","Name":"N","Description":"",)"
       R"("Enable":"1","Usable":"1","Remark":"","Longitude":"","Latitude":"","ParentNode_Index":"3"}])"},
      {"ec_no_param", read_ec_user_devices, ok_answer("<Res Error=\"0\"/>"), 0, "[]"},
      {"ec_error", read_ec_group_resources, ok_answer("<Res Error=\"5\"/>"), 5, "-"},
      {"ec_no_sp_error", read_ec_domain_roads, "<M><C><Res Error=\"0\"/></C></M>", -1102, "-"},
  };
  return table;
}

// json starts as "-", so rows with a nonzero code also check that the converter wrote nothing.
TEST(XmlJson, ExpectedValues) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string json = "-";
    EXPECT_EQ(c.convert(c.input, json), c.code);
    EXPECT_EQ(json, c.json);
  }
}

// Only rows returning 0 reach Python; files and produced hold the same entries, one handed to the
// script and one kept for comparison.
TEST(XmlJson, EveryOutputIsJsonToARealParser) {
  std::map<std::string, std::string> files, produced;
  for (const Case& c : cases()) {
    std::string json;
    if (c.convert(c.input, json) == 0) {
      files[std::string(c.name) + ".json"] = json;
      produced[std::string(c.name) + ".json"] = json;
    }
  }
  // One Python run checks every produced JSON text.
  const auto results = gwtest::check_with_python(files);
  for (const auto& [name, json] : produced) {
    ASSERT_TRUE(results.count(name)) << name;
    // Python re-writes the value compactly in the same key order: the same text back
    // means the same value.
    EXPECT_EQ(results.at(name), "OK " + json) << name;
  }
}

// Null input gives the empty container each converter would otherwise fill: an object for the two
// element converters, an array for the children converter.
TEST(XmlJson, NullElementsGiveEmptyObjectAndArray) {
  EXPECT_EQ(xml_to_json_text(nullptr), "{}");
  EXPECT_EQ(xml_to_json_flat_text(nullptr), "{}");
  EXPECT_EQ(xml_children_to_json_text(nullptr), "[]");
}

}  // namespace
