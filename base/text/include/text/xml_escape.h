// Outside text placed inside XML the system writes by hand (request templates, side files).
#pragma once

#include <string>
#include <string_view>

namespace text {

// The five characters XML reserves become their references, and TAB, LF and CR numeric ones
// (a reading parser turns them into spaces inside an attribute value). Ordinary ids, names
// and numbers come out as they went in. Fit for attribute values and element text alike.
std::string xml_escape(std::string_view in);

}  // namespace text
