// Answers of the enterprise service, reshaped into the objects the page gets from the
// access server's commands, so the page reads both logins the same way.
#include "gwcommands/readers.h"
#include "gwcommands/xml_json.h"

namespace gw {

namespace {

// One key of an output object: from an attribute of the child, or a constant.
struct KeySource {
  // The JSON key written in the output object.
  const char* key;
  const char* attribute;  // null: `constant` is written
  // Used only when attribute is null; "" gives an empty string value.
  const char* constant;
};

// Writes a JSON array with one object per child named child_name of the first Param, keys in table
// order. The loop is bounded by the Param's total child count and stops at the first missing
// index. A null Param yields "[]", and the result is whatever with_first_param returns.
int convert(const std::string& text, const char* child_name, const KeySource* keys, size_t nkeys, std::string& json) {
  return with_first_param(text, [&](const XmlElement* param) {
    rapidjson::StringBuffer buffer(nullptr, 256);
    JsonWriter w(buffer);
    w.StartArray();
    const uint32_t count = param ? param->child_count() : 0;
    for (uint32_t n = 0; n < count; ++n) {
      const XmlElement* child = param->get_child(child_name, n);
      if (!child) break;
      w.StartObject();
      for (size_t k = 0; k < nkeys; ++k) {
        json_string(w, keys[k].key);
        if (keys[k].attribute)
          json_string(w, read_attribute(child, keys[k].attribute));
        else
          json_string(w, keys[k].constant);
      }
      w.EndObject();
    }
    w.EndArray();
    json.assign(buffer.GetString(), buffer.GetSize());
  });
}

// Takes the length from the table's own array type, so the tables need no separate count.
template <size_t N>
int convert(const std::string& text, const char* child_name, const KeySource (&keys)[N], std::string& json) {
  return convert(text, child_name, keys, N, json);
}

}  // namespace

int read_ec_domain_roads(const std::string& text, std::string& json) {
  // A Domain with RoadName="A" and Road="1" becomes {"$":"","Name":"A","ID":"1"}.
  static const KeySource keys[] = {
      {"$", nullptr, ""},
      {"Name", "RoadName", nullptr},
      {"ID", "Road", nullptr},
  };
  return convert(text, "Domain", keys, json);
}

int read_ec_user_devices(const std::string& text, std::string& json) {
  // Model is read from the Mode attribute, and Enable is always "1"; most other keys are left
  // empty.
  static const KeySource keys[] = {
      {"$", "PUID", nullptr},
      {"AllowFlag", nullptr, ""},
      {"Longitude", nullptr, ""},
      {"Latitude", nullptr, ""},
      {"Remark", nullptr, ""},
      {"Name", "Name", nullptr},
      {"Description", nullptr, ""},
      {"Enable", nullptr, "1"},
      {"OnlineFlag", "OnlineFlag", nullptr},
      {"Model", "Mode", nullptr},
      {"Type", nullptr, ""},
      {"ProducerID", nullptr, ""},
      {"HardType", nullptr, ""},
      {"HardwareVersion", nullptr, ""},
      {"SoftwareVersion", nullptr, ""},
      {"DeviceID", nullptr, ""},
  };
  return convert(text, "Device", keys, json);
}

int read_ec_device_groups(const std::string& text, std::string& json) {
  // "No" comes from Sort and "ParentNode_Index" from ParentIndex.
  static const KeySource keys[] = {
      {"$", nullptr, ""},        {"Index", "Index", nullptr},
      {"Name", "Name", nullptr}, {"ParentNode_Index", "ParentIndex", nullptr},
      {"Remark", nullptr, ""},   {"No", "Sort", nullptr},
  };
  return convert(text, "GroupNode", keys, json);
}

int read_ec_group_resources(const std::string& text, std::string& json) {
  // Type and Idx are constants (ST and 0), and the parent index is taken from NodeIndex.
  static const KeySource keys[] = {
      {"$", nullptr, ""},
      {"PUID", "PUID", nullptr},
      {"Type", nullptr, "ST"},
      {"Idx", nullptr, "0"},
      {"OnlineFlag", "OnlineFlag", nullptr},
      {"Name", "Name", nullptr},
      {"Description", nullptr, ""},
      {"Enable", nullptr, "1"},
      {"Usable", nullptr, "1"},
      {"Remark", nullptr, ""},
      {"Longitude", nullptr, ""},
      {"Latitude", nullptr, ""},
      {"ParentNode_Index", "NodeIndex", nullptr},
  };
  return convert(text, "Res", keys, json);
}

}  // namespace gw
