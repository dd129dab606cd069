/*
 * Reads one section of an INI file into key/value pairs when a Log_Cfg_Heap_Reg is made, and
 * answers lookups from them afterwards. Keys are stored lowercased with the first occurrence kept,
 * so read_settings is a linear search by lowercased key. split_list cuts a value into items
 * outside quotes. match_words maps a word onto a value through one of the two word tables, each
 * row's words split by that same function.
 */
#include "log_cfg_heap.h"

#include <cstdio>
#include <memory>

#include "files/settings_line.h"
#include "text/compare.h"

namespace vylog {

namespace {

constexpr std::size_t kValueMax = 1023;
constexpr std::size_t kItemMax = 399;

// ';' or '#' comments, "[section]" headers, every control byte a blank.
constexpr files::SettingsSyntax kSyntax{";#", true, true};

std::string trim(const std::string& s) { return files::trim(s, kSyntax.controls_are_blanks); }

std::string lower(std::string s) {
  for (char& c : s) c = text::ascii_lower(c);
  return s;
}

bool read_file(const std::string& path, std::string& out) {
  // The 'e' mode flag of glibc opens the file close-on-exec.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return true;
}

}  // namespace

const Log_Word_Row kLevelWords[5] = {
    {7, "low,warning"}, {15, "normal,medium,info"}, {63, "detail,debug"}, {0xFFFFFFFFu, "all,full"}, {0, "none"}};
const Log_Word_Row kStyleWords[4] = {{61, "short,simple"}, {126, "long,normal"}, {255, "all,full"}, {256, "none"}};

Log_Cfg_Heap_Reg::Log_Cfg_Heap_Reg(std::string section, std::string path)
    : section_(std::move(section)), path_(std::move(path)), has_file_(!path_.empty()) {
  std::string text;
  // An unreadable file leaves values_ empty but has_file_ set, so reads then return the caller's
  // default instead of an empty text.
  if (!has_file_ || !read_file(path_, text)) return;
  const std::string want = lower(trim(section_));
  bool in_section = false;
  bool seen_section = false;
  files::parse_settings(text, kSyntax, [&](int, files::SettingsLine& line) {
    if (line.kind == files::SettingsLine::Kind::Section) {
      // Only the first section of that name counts, as with the profile reader.
      in_section = !seen_section && lower(line.name) == want;
      if (in_section) seen_section = true;
      return;
    }
    if (!in_section || line.kind != files::SettingsLine::Kind::Entry) return;
    std::string key = lower(line.name);
    std::string value = line.value;
    // One pair of matching quotes is removed: 'abc' gives abc, while "abc' is kept as it is.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > kValueMax) value.resize(kValueMax);
    bool known = false;
    // A repeated key keeps its first value.
    for (const auto& kv : values_) known = known || kv.first == key;
    if (!known) values_.emplace_back(std::move(key), std::move(value));
  });
}

int Log_Cfg_Heap_Reg::read_settings(const char* key, std::string& text) const {
  if (!has_file_) {
    text.clear();
    return 0;
  }
  const std::string want = lower(key ? key : "");
  for (const auto& kv : values_) {
    if (kv.first == want) {
      text = kv.second;
      return 0;
    }
  }
  // A default longer than 1023 bytes is cut when the key is absent.
  if (text.size() > kValueMax) text.resize(kValueMax);
  return 0;
}

int Log_Cfg_Heap_Reg::read_list(const char* key, std::vector<std::string>& list) const {
  std::string text;
  read_settings(key, text);
  split_list(text, list, ";,");
  return 0;
}

void split_list(const std::string& text, std::vector<std::string>& list, const char* seps) {
  const std::string sep = seps ? seps : "";
  std::string item;
  char quote = 0;
  auto finish = [&] {
    // The item is cut before trimming, so leading blanks count toward the 399 bytes.
    if (item.size() > kItemMax) item.resize(kItemMax);
    std::string t = trim(item);
    if (!t.empty()) list.push_back(std::move(t));
    item.clear();
  };
  for (char c : text) {
    // Separators inside quotes stay in the item: a;"b;c" splits into a and "b;c".
    if (quote != 0) {
      if (c == quote) quote = 0;
      item.push_back(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
      item.push_back(c);
    } else if (sep.find(c) != std::string::npos) {
      finish();
    } else {
      item.push_back(c);
    }
  }
  finish();
}

int match_words(std::uint32_t& value, const std::string& text, const Log_Word_Row* rows, std::size_t count) {
  const std::string want = lower(text);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> words;
    // Rows are tried in order and the first holding the word wins: "Info" matches the second level
    // row and gives 15.
    split_list(lower(rows[i].words), words, ",;");
    for (const std::string& w : words) {
      if (w == want) {
        value = rows[i].value;
        return 0;
      }
    }
  }
  return -1;
}

}  // namespace vylog
