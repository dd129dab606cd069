// The lines of a settings text, cut the one way every settings file of the system is cut:
// blanks dropped at both ends of the line, of the key and of the value; a line that starts
// with a comment mark is a comment; "key = value" splits at the first '='. Files that group
// their keys under "[name]" headers ask for those to be read as sections. What a reader
// makes of the keys (case, repeats, quotes, secrets) is its own rule, not the parser's.
#pragma once

#include <functional>
#include <string>

namespace files {

struct SettingsSyntax {
  // Characters that open a comment line when they come first.
  const char* comments = "#";
  // "[name]" lines open a section; the name ends at ']' (or at the end of the line).
  bool sections = false;
  // Every byte up to 32 is a blank, not only space, tab, CR and LF.
  bool controls_are_blanks = false;
};

struct SettingsLine {
  enum class Kind {
    Blank,     // empty or a comment
    Section,   // name: the section's
    Entry,     // name: the key (perhaps empty), value: the value
    NoEquals,  // text that is none of these
  };
  Kind kind = Kind::Blank;
  std::string name;
  std::string value;
};

// Calls on_line with each line's number (from 1) and its reading, in order. The reader may
// take name and value; what it leaves of them is wiped before the next line (a value may be
// a secret). The parser makes no other copy of the text.
void parse_settings(const std::string& text, const SettingsSyntax& syntax,
                    const std::function<void(int number, SettingsLine& line)>& on_line);

// The text without blanks (space, tab, CR, LF; with `controls` every byte up to 32) at
// either end.
std::string trim(const std::string& text, bool controls = false);

}  // namespace files
