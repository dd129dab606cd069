/*
 * Turns an XML element tree into JSON text. Each element becomes an object: its text goes under
 * "$", its attributes become string members, and its children go under the first child's name. The
 * public functions either write into a caller's JsonWriter or build a string through write_text,
 * which runs one writer over a fresh buffer.
 */
#include "gwcommands/xml_json.h"

#include "gwxml/xml_dom.h"

namespace gw {

namespace {

// Replies start small; the buffer grows as the writer needs.
constexpr size_t kInitialJsonBuffer = 256;

// With flat set, a lone child's object goes straight under its key instead of into a one-element
// array, at every level below too; a null element gives {}.
void element_to_json(const XmlElement* e, JsonWriter& w, bool flat) {
  w.StartObject();
  if (e) {
    if (e->text()) {
      w.Key("$", 1);
      json_string(w, e->text());
    }
    for (const XmlAttribute* a : e->attributes()) {
      json_string(w, a->name());
      json_string(w, a->value());
    }
    if (e->child_count() > 0) {
      json_string(w, e->child_at(0)->name());
      // For example, <a><b/></a> gives {"b":{}} when flat and {"b":[{}]} otherwise; with two or
      // more children an array holds each of them in order.
      if (flat && e->child_count() == 1) {
        element_to_json(e->child_at(0), w, true);
      } else {
        w.StartArray();
        for (const XmlElement* c : e->children()) element_to_json(c, w, flat);
        w.EndArray();
      }
    }
  }
  w.EndObject();
}

template <class Fn>
std::string write_text(Fn&& fn) {
  rapidjson::StringBuffer buffer(nullptr, kInitialJsonBuffer);
  JsonWriter w(buffer);
  fn(w);
  // The bytes are copied out by size, so the string outlives the buffer.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

void xml_to_json(const XmlElement* e, JsonWriter& w) { element_to_json(e, w, false); }

// An array of the children's objects, [] for a null element; the element's own text and attributes
// are left out.
void xml_children_to_json(const XmlElement* e, JsonWriter& w) {
  w.StartArray();
  if (e)
    for (const XmlElement* c : e->children()) element_to_json(c, w, false);
  w.EndArray();
}

std::string xml_to_json_text(const XmlElement* e) {
  return write_text([e](JsonWriter& w) { xml_to_json(e, w); });
}

std::string xml_children_to_json_text(const XmlElement* e) {
  return write_text([e](JsonWriter& w) { xml_children_to_json(e, w); });
}

std::string xml_to_json_flat_text(const XmlElement* e) {
  return write_text([e](JsonWriter& w) { element_to_json(e, w, true); });
}

}  // namespace gw
