// The logger's configuration: the record both programs fill in code and from
// Log.properties before handing it to VYLOG_OPEN, and the read-only view the writer uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Module handles name whose path the banner shows and whose directory relative log file
// names use: 0 the program file, -1 the module holding the logger; any other value is an
// address inside the module meant.
using Log_Module = std::intptr_t;

// Read-only view of a configuration, in the writer's order of use.
class Log_Cfg {
 public:
  virtual ~Log_Cfg() = default;
  virtual const char* file() const = 0;
  virtual const char* title() const = 0;
  virtual const char* config_path() const = 0;
  virtual const char* locale() const = 0;
  virtual std::uint32_t maxsize() const = 0;
  virtual bool overwrite() const = 0;
  virtual std::uint32_t output() const = 0;
  virtual std::uint32_t level() const = 0;
  virtual std::uint32_t style() const = 0;
  virtual std::uint32_t subjects() const = 0;
  virtual bool flush() const = 0;
  virtual std::int32_t maxcount() const = 0;
  virtual std::int32_t mode() const = 0;
  virtual bool head() const = 0;
  virtual Log_Module module() const = 0;
  virtual std::uint32_t console_level() const = 0;
  virtual std::int32_t charset() const = 0;
  virtual std::int64_t start_time() const = 0;
  virtual std::uint32_t start_tick() const = 0;
};

// The configuration record. It owns its texts and lists. output, level, console_level,
// flush and style are atomics: the running logger's reload changes them while other
// threads read them without its lock; every other field only changes before the logger
// opens.
class Log_Cfg_T : public Log_Cfg {
 public:
  using List = std::vector<std::string>;

  // `file` is the program's default log file name; `product` the banner's second line
  // ("DERER log file " in the gateway, "\tMerovel log file" in the guard service).
  explicit Log_Cfg_T(const char* file = "DERER.log", const char* product = "DERER log file ");
  Log_Cfg_T(const Log_Cfg_T& other);
  Log_Cfg_T& operator=(const Log_Cfg_T& other);
  ~Log_Cfg_T() override = default;

  // Reads the [section] of the INI file `path` (null: the stored config path again).
  // Never fails; returns 0.
  int load(const char* path);
  // True when the config file's modification time differs from the one last seen; the
  // new time is kept.
  bool config_changed();
  // Takes the values of the read-only view (lists, section and banner texts stay).
  void assign_from(const Log_Cfg& other);

  // Log_Cfg
  const char* file() const override { return file_.c_str(); }
  const char* title() const override { return title_.c_str(); }
  const char* config_path() const override { return config_path_.c_str(); }
  const char* locale() const override { return locale_.c_str(); }
  std::uint32_t maxsize() const override { return maxsize_; }
  bool overwrite() const override { return overwrite_; }
  std::uint32_t output() const override { return output_.load(std::memory_order_relaxed); }
  std::uint32_t level() const override { return level_.load(std::memory_order_relaxed); }
  std::uint32_t style() const override { return style_.load(std::memory_order_relaxed); }
  std::uint32_t subjects() const override { return subjects_; }
  bool flush() const override { return flush_.load(std::memory_order_relaxed); }
  std::int32_t maxcount() const override { return maxcount_; }
  std::int32_t mode() const override { return mode_; }
  bool head() const override { return head_; }
  Log_Module module() const override { return module_; }
  std::uint32_t console_level() const override { return console_level_.load(std::memory_order_relaxed); }
  std::int32_t charset() const override { return charset_; }
  std::int64_t start_time() const override { return start_time_; }
  std::uint32_t start_tick() const override { return start_tick_; }

  const List& include() const { return include_; }
  const List& exclude() const { return exclude_; }
  const char* section() const { return section_.c_str(); }
  std::int64_t config_time() const { return config_time_; }
  const char* product() const { return product_.c_str(); }
  const char* version() const { return version_.c_str(); }

  void set_file(const char* v) { file_ = v ? v : ""; }
  void set_title(const char* v) { title_ = v ? v : ""; }
  void set_config_path(const char* v) { config_path_ = v ? v : ""; }
  void set_locale(const char* v) { locale_ = v ? v : ""; }
  void set_section(const char* v) { section_ = v ? v : ""; }
  void set_product(const char* v) { product_ = v ? v : ""; }
  // The version the banner names (Linux programs carry no version resource).
  void set_version(const char* v) { version_ = v ? v : ""; }
  void set_maxsize(std::uint32_t v) { maxsize_ = v; }
  void set_overwrite(bool v) { overwrite_ = v; }
  void set_output(std::uint32_t v) { output_.store(v, std::memory_order_relaxed); }
  void set_level(std::uint32_t v) { level_.store(v, std::memory_order_relaxed); }
  void set_style(std::uint32_t v) { style_.store(v, std::memory_order_relaxed); }
  void set_subjects(std::uint32_t v) { subjects_ = v; }
  void set_flush(bool v) { flush_.store(v, std::memory_order_relaxed); }
  void set_maxcount(std::int32_t v) { maxcount_ = v; }
  void set_mode(std::int32_t v) { mode_ = v; }
  void set_head(bool v) { head_ = v; }
  void set_module(Log_Module v) { module_ = v; }
  void set_console_level(std::uint32_t v) { console_level_.store(v, std::memory_order_relaxed); }
  void set_charset(std::int32_t v) { charset_ = v; }
  void set_start_time(std::int64_t v) { start_time_ = v; }
  void set_start_tick(std::uint32_t v) { start_tick_ = v; }
  List& include() { return include_; }
  List& exclude() { return exclude_; }

 private:
  std::string file_;
  std::string title_ = "Running Information";
  std::uint32_t maxsize_ = 0xA00000;
  std::int32_t maxcount_ = 20;
  std::atomic<std::uint32_t> output_{1};
  std::atomic<std::uint32_t> level_{7};
  std::atomic<std::uint32_t> style_{255};
  std::uint32_t subjects_ = 0xFFFFFFFFu;
  bool overwrite_ = false;
  std::atomic<bool> flush_{false};
  bool head_ = true;
  Log_Module module_ = 0;
  List include_;
  List exclude_;
  std::string config_path_;
  std::string section_ = "logger";
  std::int64_t config_time_ = 0;
  std::int32_t mode_ = 0;
  std::string locale_ = ".ACP";
  std::atomic<std::uint32_t> console_level_{7};
  std::int32_t charset_ = 0;
  std::int64_t start_time_ = 0;
  std::uint32_t start_tick_ = 0;
  std::string product_;
  std::string version_ = "1.0.0";
};
