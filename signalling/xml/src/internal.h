#pragma once
// Shared pieces of the path helper: per-thread Mini-XML settings, the gb2312 byte mapping,
// fragment parsing and path parsing.
#include <mxml.h>

#include <string>
#include <utility>
#include <vector>

#include "mymxml/mymxml.h"

namespace mymxml_detail {

// Mini-XML keeps its wrap margin and error callback per thread: set them on the calling
// thread before every load and save.
void prepare_thread();

// True when the declaration text (from "<?xml" up to "?>") names encoding gb2312, in any case.
bool declares_gb2312(const char* decl, size_t len);
// Mini-XML accepts only UTF-8: bytes 0x80-0xFF become U+0080-U+00FF before parsing...
std::string gb_map(const char* s, size_t len);
// ...and the parsed tree gets its own bytes back.
std::string gb_unmap(const char* s);
void gb_unmap_tree(mxml_node_t* top);
// True when the tree that holds `node` is a document declared gb2312.
bool in_gb2312_tree(mxml_node_t* node);

// Parses a fragment (one or more nodes) and adds its nodes as the last children of
// `parent`; returns the first node added, or null when the text does not parse.
mxml_node_t* add_fragment(mxml_node_t* parent, const char* text);
// Adds one text child holding the bytes as they are.
void add_text(mxml_node_t* parent, const char* text);
void delete_children(mxml_node_t* node);

// The top element of a handle: the declaration's last element child, or the root.
mxml_node_t* top_element(const mymxmlDoc* doc);

struct Segment {
  std::string name;
  std::vector<std::pair<std::string, std::string>> predicate;
};

struct Path {
  bool absolute = false;
  std::vector<Segment> segments;
};

// Splits and checks a path; false when it breaks a limit or is malformed.
bool parse_path(const char* text, Path* out);
bool parse_segment(const char* text, size_t len, Segment* out);
// A name that can stand in a tag as it is (Mini-XML writes names without escaping).
bool is_safe_name(const std::string& name);

// Walks the segments [0, count) of the path; see mymxmlFindNode.
mxml_node_t* find_node(mymxmlDoc* doc, const Path& path, size_t count, bool create);

}  // namespace mymxml_detail
