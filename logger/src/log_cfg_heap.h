// Reading the logger's settings from an INI file (Log.properties), and the word and
// list rules of its values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vylog {

// A settings source; it lives only while a configuration loads.
class Log_Cfg_Heap {
 public:
  virtual ~Log_Cfg_Heap() = default;
};

// One section of an INI file, read once when made. Section and key names match without
// regard to case; the first occurrence wins; a value is trimmed, loses one pair of
// enclosing quotes and holds at most 1023 bytes (the profile reader's 1024-byte buffer).
class Log_Cfg_Heap_Reg : public Log_Cfg_Heap {
 public:
  // An empty `path` means no file was given: every read answers an empty text.
  Log_Cfg_Heap_Reg(std::string section, std::string path);

  // `text` holds the default on entry and the value on return. Returns 0.
  int read_settings(const char* key, std::string& text) const;
  // read_settings, then split_list at ';' and ','; items are appended to `list`.
  int read_list(const char* key, std::vector<std::string>& list) const;

 private:
  std::string section_;
  std::string path_;
  bool has_file_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// Splits `text` at any of `seps` outside quotes; quotes stay in the items; items are cut
// to 399 bytes, trimmed, and dropped when empty.
void split_list(const std::string& text, std::vector<std::string>& list, const char* seps);

struct Log_Word_Row {
  std::uint32_t value;
  const char* words;
};
// Sets `value` from the first row holding a word equal to `text` (ASCII case folded);
// 0 on a match, -1 (value unchanged) otherwise.
int match_words(std::uint32_t& value, const std::string& text, const Log_Word_Row* rows, std::size_t count);

extern const Log_Word_Row kLevelWords[5];
extern const Log_Word_Row kStyleWords[4];

}  // namespace vylog
