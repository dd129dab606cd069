// Conversions of platform answers (XML) into the JSON the page receives. Output is compact;
// keys and values are JSON strings. Byte sequences that are not UTF-8 are written as
// U+FFFD, so the text is always JSON a strict parser accepts.
#pragma once

#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

class XmlElement;

namespace gw {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes a JSON string (key or value) from a NUL-terminated byte string (null: "").
void json_string(JsonWriter& w, const char* s);
inline void json_string(JsonWriter& w, const std::string& s) { json_string(w, s.c_str()); }

// The object of an element: "$" with its text when it has text (even empty), its
// attributes in order, then, when it has children, the FIRST child's name as key and the
// array of the objects of all children, whatever their names. A null element is {}.
void xml_to_json(const XmlElement* e, JsonWriter& w);
// The array of the objects of every child; a null element gives [].
void xml_children_to_json(const XmlElement* e, JsonWriter& w);

std::string xml_to_json_text(const XmlElement* e);
std::string xml_children_to_json_text(const XmlElement* e);
// Like xml_to_json_text, except that an element with a single child writes that child's
// object straight after its key, without the array. With several children the array
// form is kept, so the text stays valid JSON.
std::string xml_to_json_flat_text(const XmlElement* e);

}  // namespace gw
