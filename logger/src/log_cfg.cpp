/*
 * Builds, copies and loads the logger's configuration record. Copying goes through assign_from for
 * every value of the read-only view, then copies the lists, section, config time and banner texts
 * the view does not show. load resolves the INI path and records its modification time for
 * config_changed. It then reads each key through Log_Cfg_Heap_Reg, parses numbers the C way, and
 * for level, style and console_level falls back to the word tables.
 */
#include <cstdlib>

#include "log_cfg_heap.h"
#include "log_path.h"
#include "vylog/log_cfg.h"

namespace {

// Lower bound that load raises maxsize to, applied after the file's value: maxsize=1000 ends as
// 11264.
constexpr std::uint32_t kMinMaxsize = 11264;

// Integers in the C way: "0x20" hexadecimal, "040" octal, "-1" all bits of a 32-bit
// field; text that is no number reads 0.
std::int64_t to_number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 0); }

}  // namespace

Log_Cfg_T::Log_Cfg_T(const char* file, const char* product)
    : file_(file ? file : ""), product_(product ? product : "") {}

Log_Cfg_T::Log_Cfg_T(const Log_Cfg_T& other) : Log_Cfg() { *this = other; }

Log_Cfg_T& Log_Cfg_T::operator=(const Log_Cfg_T& other) {
  if (this == &other) return *this;
  assign_from(other);
  // What the read-only view does not show.
  include_ = other.include_;
  exclude_ = other.exclude_;
  section_ = other.section_;
  config_time_ = other.config_time_;
  product_ = other.product_;
  version_ = other.version_;
  return *this;
}

void Log_Cfg_T::assign_from(const Log_Cfg& o) {
  if (this == &o) return;
  file_ = o.file();
  title_ = o.title();
  config_path_ = o.config_path();
  locale_ = o.locale();
  maxsize_ = o.maxsize();
  overwrite_ = o.overwrite();
  set_output(o.output());
  set_level(o.level());
  set_style(o.style());
  subjects_ = o.subjects();
  set_flush(o.flush());
  maxcount_ = o.maxcount();
  mode_ = o.mode();
  head_ = o.head();
  module_ = o.module();
  set_console_level(o.console_level());
  charset_ = o.charset();
  start_time_ = o.start_time();
  start_tick_ = o.start_tick();
}

bool Log_Cfg_T::config_changed() {
  std::int64_t t = vylog::file_mtime(config_path_);
  bool changed = t != config_time_;
  config_time_ = t;
  return changed;
}

int Log_Cfg_T::load(const char* path) {
  std::string ini = path ? path : config_path_;
  // No path at all names no file (joined, it would name the program's directory).
  if (!ini.empty() && vylog::is_relative_path(ini)) {
    std::string joined = vylog::module_dir(-1);
    // Relative names start in the directory of the module holding the logger (-1); when the join
    // fails the name stays relative.
    if (vylog::join_path(joined, ini)) ini = joined;
  }
  if (path) config_path_ = path;
  // A relative stored path is replaced by the joined one, so config_changed later checks the same
  // file that load read.
  if (!config_path_.empty() && vylog::is_relative_path(config_path_)) config_path_ = ini;
  config_time_ = vylog::file_mtime(config_path_);

  vylog::Log_Cfg_Heap_Reg src(section_, ini);
  auto read = [&src](const char* key, std::string& text) {
    text.clear();
    src.read_settings(key, text);
    return !text.empty();
  };
  std::string v;
  if (read("output", v)) set_output(static_cast<std::uint32_t>(to_number(v)));
  if (read("subjects", v)) subjects_ = static_cast<std::uint32_t>(to_number(v));
  if (read("maxsize", v)) maxsize_ = static_cast<std::uint32_t>(to_number(v));
  // Unlike the other keys, a missing overwrite or flush turns the option off instead of keeping
  // the current value.
  set_overwrite(read("overwrite", v) && to_number(v) != 0);
  set_flush(read("flush", v) && to_number(v) != 0);
  if (read("maxcount", v)) maxcount_ = static_cast<std::int32_t>(to_number(v));
  if (read("mode", v)) mode_ = static_cast<std::int32_t>(to_number(v));
  if (read("head", v)) head_ = to_number(v) != 0;
  if (read("locale", v)) locale_ = v;
  if (read("charset", v)) {
    std::int64_t c = to_number(v);
    // Only 0 to 2 are taken; charset=5 keeps the current value.
    if (c >= 0 && c <= 2) charset_ = static_cast<std::int32_t>(c);
  }
  std::string level_text;
  bool has_level = read("level", level_text);
  if (has_level) set_level(static_cast<std::uint32_t>(to_number(level_text)));
  std::string style_text;
  bool has_style = read("style", style_text);
  if (has_style) set_style(static_cast<std::uint32_t>(to_number(style_text)));
  std::string console_text;
  bool has_console = read("console_level", console_text);
  if (has_console) set_console_level(static_cast<std::uint32_t>(to_number(console_text)));

  if (read("title", v)) title_ = v;
  if (read("file", v)) file_ = v;
  // Items are appended after those the lists already hold.
  src.read_list("include", include_);
  src.read_list("exclude", exclude_);

  std::uint32_t word = 0;
  // A level that is no number reads 0 and is then tried as a word: level=debug gives 63,
  // level=none gives 0, and an unknown word leaves 0.
  if (has_level && level() == 0) {
    word = 0;
    if (vylog::match_words(word, level_text, vylog::kLevelWords, 5) == 0) set_level(word);
  }
  if (has_style) {
    // Style words are tried even on numbers, starting from the numeric value: style=short gives
    // 61, while style=255 matches no word and stays 255.
    word = style();
    vylog::match_words(word, style_text, vylog::kStyleWords, 4);
    set_style(word);
  }
  if (has_console && console_level() == 0) {
    word = 0;
    if (vylog::match_words(word, console_text, vylog::kLevelWords, 5) == 0) {
      set_console_level(word);
    }
  }
  // Runs after the word lookup, so level=debug with no console_level sets both to 63.
  if (has_level && !has_console) set_console_level(level());
  if (maxsize_ < kMinMaxsize) maxsize_ = kMinMaxsize;
  return 0;
}
