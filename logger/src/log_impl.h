// The log writer: filters a message by level and text, builds its line, writes it to the
// file (rotating and pruning dated copies), the console and the debugger output, and
// frames each file with a banner and a footer.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "log_clock.h"
#include "log_format.h"
#include "log_io.h"
#include "log_mutex.h"
#include "log_path.h"
#include "log_rotate.h"
#include "vylog/log_cfg.h"

namespace vylog {

inline constexpr std::size_t kLineMax = 11264;

// Level bits.
enum : std::uint32_t {
  kLevelCrt = 1,
  kLevelErr = 2,
  kLevelWan = 4,
  kLevelInf = 8,
  kLevelVbs = 16,
  kLevelDbg = 32,
  kLevelPrf = 64,
  kLevelTrc = 128,
};

// Style bits of the line prefix.
enum : std::uint32_t {
  kStyleShortTime = 1,
  kStyleLongTime = 2,
  kStyleLevel = 4,
  kStyleThread = 8,
  kStyleLineEnd = 0x10,
  kStyleSubject = 0x20,
  kStyleProcess = 0x40,
  kStyleBare = 256,
};

std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Narrow text to wide by the current locale; false when it is not valid there.
bool to_wide(const char* text, std::wstring& out);
// Wide text to narrow by the current locale; '?' for what the locale cannot show.
std::string to_narrow(const wchar_t* text);
// Applies the configured locale to character classification and conversion only, so
// numbers anywhere in the process keep their decimal point.
void apply_locale(const std::string& locale);
// Thread and process ids as the system numbers them.
unsigned thread_id();
unsigned process_id();

template <class IO, class LOCK, class CFG>
class Log_Impl_T {
 public:
  // Whole seconds of a clock that only moves forward; tests replace it.
  using Clock = std::int64_t (*)();

  Log_Impl_T() = default;
  Log_Impl_T(const Log_Impl_T&) = delete;
  Log_Impl_T& operator=(const Log_Impl_T&) = delete;
  virtual ~Log_Impl_T() { close(); }

  int open(const CFG* cfg, IO* out);
  int close();
  int lock(int timeout_ms) { return lock_ ? lock_->lock(timeout_ms) : -1; }
  int unlock() { return lock_ ? lock_->unlock() : -1; }
  void log_msg_i_w(const wchar_t* subject, std::uint32_t level, std::uint32_t style, const wchar_t* msg);
  void log_msg_i(const char* subject, std::uint32_t level, std::uint32_t style, const char* msg);
  // log_msg_i for a caller that has just run reload_config itself.
  void log_msg_checked(const char* subject, std::uint32_t level, std::uint32_t style, const char* msg) {
    emit(subject, level, style, msg != nullptr ? msg : "", true, "log_msg_i", false);
  }
  // log_msg_checked(nullptr, level, 0, text) where text is `fmt` and `ap` formatted into
  // `max` bytes (cut to max - 1): formatted straight into the line, after its head.
  void log_formatted(std::uint32_t level, std::size_t max, const char* fmt, va_list ap)
      __attribute__((format(printf, 4, 0)));
  int write_raw(const void* data, std::size_t len);
  int write_rule(char fill);
  static char* format_id(std::uint32_t value, char* buf, std::size_t len);
  static const char* level_name(std::uint32_t level);
  std::size_t transform_output(char* /*buf*/, std::size_t len) { return len; }
  bool accepts_all(int /*value*/) const { return true; }
  bool is_subject_enabled(std::uint32_t subject) const {
    return subject > 31 || (cfg_.subjects() & (1u << subject)) != 0;
  }
  int write_header(bool created);
  int write_footer(bool end);
  int rotate_files();
  // `buf` holds at least 128 bytes.
  char* format_time(char* buf, bool file_form, bool short_form) const;
  int reload_config();

  // Flushes the file under the lock (error messages reach the disk at once).
  void flush_output();
  const CFG& config() const { return cfg_; }
  IO* output() const { return out_; }
  Log_Mutex* mutex() const { return lock_; }
  void set_clock(Clock clock) { clock_ = clock; }

 private:
  void emit(const char* subject, std::uint32_t level, std::uint32_t style, const char* msg, bool filter,
            const char* what, bool reload = true);
  bool passes_filters(const char* subject, const char* msg) const;
  std::size_t build_line(char* line, const char* subject, std::uint32_t level, std::uint32_t style,
                         const char* msg) const;
  // The head of a line and the space after it (none without a head): its length.
  std::size_t build_head(char* line, const char* subject, std::uint32_t level, std::uint32_t style) const;
  // build_head from its parts, into at most `room` bytes; `ms_at` (when given) receives
  // where the milliseconds stand, 0 when the head has no time.
  std::size_t compose_head(char* line, std::size_t room, const char* subject, std::uint32_t level, std::uint32_t style,
                           std::size_t* ms_at) const;
  // Ends the line holding `n` bytes with its line feed (style) and terminator: its length.
  static std::size_t finish_line(char* line, std::size_t n, std::uint32_t style);
  // Hands a built line to the outputs.
  void write_line(const char* line, std::size_t n, std::uint32_t level, std::uint32_t output, const char* what);
  // The time of a line ("HH:MM:SS mmm" or "yy/mm/dd-HH:MM:SS mmm") and its length.
  std::size_t format_stamp(char* buf, bool short_form) const;
  // The three millisecond digits of a line stamped in wall-clock second `now`.
  void put_millis(char* at, std::int64_t now) const;
  void write_block(const std::string& text);

  CFG cfg_;
  // Lock discipline: lock_ (recursive) guards the output object (every write, size,
  // rotation, banner and footer; a rotation takes it again inside the write of the line
  // that fills the file) and the reload's reading of the settings file; a reload never
  // runs inside a write. Configuration fields that the reload changes are atomics read
  // without the lock; the other fields only change before open returns.
  IO* out_ = nullptr;
  std::unique_ptr<IO> own_out_;
  Log_Mutex* lock_ = nullptr;
  std::unique_ptr<Log_Mutex> own_lock_;
  std::atomic<std::int64_t> last_check_{0};
  Clock clock_ = &monotonic_seconds;
};

// ---------------------------------------------------------------------------------------

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::open(const CFG* cfg, IO* out) {
  close();
  if (out != nullptr && out->configuration() != nullptr) cfg_.assign_from(*out->configuration());
  if (cfg != nullptr) cfg_ = *cfg;
  if (cfg_.start_time() == 0) {
    cfg_.set_start_time(wall_seconds());
    cfg_.set_start_tick(tick_count());
  }
  apply_locale(cfg_.locale());

  if (out != nullptr && out->lock() != nullptr) {
    lock_ = out->lock();
  } else {
    std::string name = format_text("VY_Logger_Mutex_%s", cfg_.title());
    std::replace(name.begin(), name.end(), ' ', '_');
    own_lock_ = std::make_unique<LOCK>();
    lock_ = own_lock_.get();
    int rc = lock_->open(name.c_str());
    if (rc != 0) {
      std::printf("Log_Impl_T::open open lock name %s failed, error = %d.\n", name.c_str(), rc);
    }
  }

  if ((cfg_.output() & 1u) != 0) {
    lock(-1);
    if (out != nullptr) {
      out_ = out;
    } else {
      own_out_ = std::make_unique<IO>();
      out_ = own_out_.get();
    }
    out_->set_lock(lock_);
    std::string dir = cfg_.file();
    normalize_path(dir);
    std::size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash + 1);
    if (!dir.empty()) make_log_dirs(dir);
    int rc = out_->open(cfg_.file(), lock_, cfg_.mode());
    if (rc != 0) {
      std::printf("Log_Impl_T::open open file %s failed.\n", cfg_.file());
      unlock();
      return rc;
    }
    if (cfg_.head()) write_header(true);
    out_->set_configuration(&cfg_);
    unlock();
  }
  // Output bit 2 uses the process's standard output as it is: a Linux program has no
  // console to allocate.
  return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::close() {
  if (out_ != nullptr) {
    lock(-1);
    if (own_out_) {
      if (cfg_.head()) write_footer(true);
      own_out_->close();
      own_out_.reset();
    }
    out_ = nullptr;
    unlock();
  }
  if (own_lock_) {
    own_lock_->close();
    own_lock_.reset();
  }
  lock_ = nullptr;
  return 0;
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::flush_output() {
  lock(-1);
  if (out_ != nullptr) out_->flush();
  unlock();
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::reload_config() {
  auto due = [this](std::int64_t now) {
    std::int64_t last = last_check_.load(std::memory_order_relaxed);
    return now >= last && now - last > 10;
  };
  std::int64_t now = clock_();
  if (!due(now)) return 0;
  lock(-1);
  // Another thread may have done this check while this one waited for the lock.
  if (due(now)) {
    if (cfg_.config_changed()) {
      CFG fresh(cfg_);
      fresh.load(nullptr);
      cfg_.set_output(fresh.output());
      cfg_.set_level(fresh.level());
      cfg_.set_console_level(fresh.level());
      cfg_.set_flush(fresh.flush());
      cfg_.set_style(fresh.style());
    }
    last_check_.store(now, std::memory_order_relaxed);
  }
  unlock();
  return 0;
}

template <class IO, class LOCK, class CFG>
bool Log_Impl_T<IO, LOCK, CFG>::passes_filters(const char* subject, const char* msg) const {
  auto hit = [&](const std::string& item) {
    return (subject != nullptr && item == subject) || std::strstr(msg, item.c_str()) != nullptr;
  };
  for (const std::string& item : cfg_.exclude()) {
    if (hit(item)) return false;
  }
  if (cfg_.include().empty()) return true;
  for (const std::string& item : cfg_.include()) {
    if (hit(item)) return true;
  }
  return false;
}

// Keeps room for the line feed and the terminator.
inline constexpr std::size_t kLineRoom = kLineMax - 2;

// The current second's texts, kept per thread: breaking the time down costs more than the
// rest of a line, and it changes once a second.
struct Stamp {
  std::int64_t second = -1;
  char file_form[32];
  char long_form[32];
  char short_form[16];
  std::size_t long_len = 0;
  std::size_t short_len = 0;
};

inline const Stamp& second_stamp() {
  const std::int64_t now = wall_seconds();
  thread_local Stamp cached;
  if (cached.second != now) {
    std::time_t tt = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::strftime(cached.file_form, sizeof cached.file_form, "%Y-%m-%d_%H-%M-%S", &tm);
    cached.long_len = std::strftime(cached.long_form, sizeof cached.long_form, "%y/%m/%d-%H:%M:%S", &tm);
    cached.short_len = std::strftime(cached.short_form, sizeof cached.short_form, "%H:%M:%S", &tm);
    cached.second = now;
  }
  return cached;
}

// The head of a line without a subject changes only with the second, the level, the style
// bits and the thread: each thread keeps the last one it made, and a line copies it and
// writes its own milliseconds in (putting the head together costs a fifth of a line).
struct HeadCache {
  static constexpr std::size_t kRoom = 64;  // the longest head without subject is 53 bytes
  std::int64_t second = -1;
  std::uint32_t bits = 0;
  std::uint32_t level = 0;
  unsigned tid = 0;
  unsigned pid = 0;
  std::size_t len = 0;
  std::size_t ms_at = 0;
  char text[kRoom] = {};
};

template <class IO, class LOCK, class CFG>
std::size_t Log_Impl_T<IO, LOCK, CFG>::build_head(char* line, const char* subject, std::uint32_t level,
                                                  std::uint32_t style) const {
  const std::uint32_t bits = style & 0xFFu;
  if ((bits & kStyleSubject) != 0 && subject != nullptr)
    return compose_head(line, kLineRoom, subject, level, style, nullptr);
  thread_local HeadCache cache;
  const std::int64_t second = second_stamp().second;
  // A forked child's thread starts with its parent's cache and other ids.
  const unsigned tid = (bits & kStyleThread) != 0 ? thread_id() : 0;
  const unsigned pid = (bits & kStyleProcess) != 0 ? process_id() : 0;
  if (cache.second != second || cache.bits != bits || cache.level != level || cache.tid != tid || cache.pid != pid) {
    cache.len = compose_head(cache.text, HeadCache::kRoom, nullptr, level, style, &cache.ms_at);
    cache.second = second;
    cache.bits = bits;
    cache.level = level;
    cache.tid = tid;
    cache.pid = pid;
  }
  // A fixed-size copy is a few vector moves; the line has room for it whatever follows.
  static_assert(HeadCache::kRoom <= kLineRoom);
  std::memcpy(line, cache.text, HeadCache::kRoom);
  if (cache.ms_at != 0) put_millis(line + cache.ms_at, second);
  return cache.len;
}

template <class IO, class LOCK, class CFG>
std::size_t Log_Impl_T<IO, LOCK, CFG>::compose_head(char* line, std::size_t room, const char* subject,
                                                    std::uint32_t level, std::uint32_t style,
                                                    std::size_t* ms_at) const {
  std::size_t n = 0;
  // The head is put together by hand: printf-style formatting of its few fields costs more
  // than the whole message.
  if (room > kLineRoom) room = kLineRoom;
  if (ms_at != nullptr) *ms_at = 0;
  auto add = [&](const char* text, std::size_t len) {
    if (len > room - n) len = room - n;
    std::memcpy(line + n, text, len);
    n += len;
  };
  // "%04x": at least four hex digits.
  auto add_hex = [&](const char* tag, unsigned v) {
    char digits[16];
    std::size_t k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v & 0xFu];
      v >>= 4;
    } while (v != 0);
    while (k < 4) digits[k++] = '0';
    char text[24];
    std::size_t t = 0;
    text[t++] = '[';
    text[t++] = tag[0];
    text[t++] = 'x';
    while (k > 0) text[t++] = digits[--k];
    text[t++] = ']';
    add(text, t);
  };
  const std::uint32_t bits = style & 0xFFu;
  char t[128];
  if ((bits & (kStyleLongTime | kStyleShortTime)) != 0) {
    add("[", 1);
    const std::size_t len = format_stamp(t, (bits & kStyleLongTime) == 0);
    if (ms_at != nullptr && n + len <= room) *ms_at = n + len - 3;
    add(t, len);
    add("]", 1);
  }
  if ((bits & kStyleLevel) != 0) {
    add("[", 1);
    add(level_name(level), 3);
    add("]", 1);
  }
  if ((bits & kStyleProcess) != 0) add_hex("P", process_id());
  if ((bits & kStyleThread) != 0) add_hex("T", thread_id());
  if ((bits & kStyleSubject) != 0 && subject != nullptr) {
    // "%-8.8s"
    char text[10] = "[        ";
    std::size_t len = strnlen(subject, 8);
    std::memcpy(text + 1, subject, len);
    add(text, 9);
    add("]", 1);
  }
  if (n > 0 && n < room) line[n++] = ' ';
  return n;
}

template <class IO, class LOCK, class CFG>
std::size_t Log_Impl_T<IO, LOCK, CFG>::finish_line(char* line, std::size_t n, std::uint32_t style) {
  if ((style & kStyleLineEnd) != 0 && (n == 0 || (line[n - 1] != '\n' && line[n - 1] != '\r'))) {
    line[n++] = '\n';
  }
  if (n == 0) line[n++] = '\n';
  line[n] = '\0';
  return n;
}

template <class IO, class LOCK, class CFG>
std::size_t Log_Impl_T<IO, LOCK, CFG>::build_line(char* line, const char* subject, std::uint32_t level,
                                                  std::uint32_t style, const char* msg) const {
  std::size_t n = build_head(line, subject, level, style);
  std::size_t len = std::strlen(msg);
  if (len > kLineRoom - n) len = kLineRoom - n;
  std::memcpy(line + n, msg, len);
  return finish_line(line, n + len, style);
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::emit(const char* subject, std::uint32_t level, std::uint32_t style, const char* msg,
                                     bool filter, const char* what, bool reload) {
  if (reload) reload_config();
  if (style == 0) style = cfg_.style();
  const std::uint32_t output = cfg_.output();
  if (output == 0 || (level & cfg_.level()) == 0) return;
  if (filter && !passes_filters(subject, msg)) return;

  char line[kLineMax];
  const std::size_t n = build_line(line, subject, level, style, msg);
  write_line(line, n, level, output, what);
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::log_formatted(std::uint32_t level, std::size_t max, const char* fmt, va_list ap) {
  const std::uint32_t style = cfg_.style();
  const std::uint32_t output = cfg_.output();
  if (output == 0 || (level & cfg_.level()) == 0) return;

  char line[kLineMax];
  const std::size_t head = build_head(line, nullptr, level, style);
  // What does not fit the line is cut, as a message copied into it would be.
  const std::size_t len = format_message(line + head, std::min(max, kLineRoom - head + 1), fmt, ap);
  const char* msg = line + head;
  if (!passes_filters(nullptr, msg)) return;
  const std::size_t n = finish_line(line, head + len, style);
  write_line(line, n, level, output, "log_msg_i");
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_line(const char* line, std::size_t n, std::uint32_t level, std::uint32_t output,
                                           const char* what) {
  if ((output & 1u) != 0) {
    lock(-1);
    try {
      if (out_ != nullptr && out_->stream() != nullptr) {
        // The tracked size spares a system call per line; the real length decides, so a
        // file that someone else emptied (copy-and-truncate rotation) is not rotated.
        const std::size_t limit = cfg_.maxsize();
        if (out_->tracked_size() + n > limit && out_->size() + n > limit) rotate_files();
        std::wstring wide;
        if (cfg_.charset() == 2 && to_wide(line, wide)) {
          out_->write_wide(wide.c_str());
        } else {
          out_->write(line, n);
        }
        if (cfg_.flush()) out_->flush();
      }
    } catch (...) {
      std::printf("\nLog_Impl_T<IO, LOCK, CFG>::%s catch exception CATCHED.\n", what);
    }
    unlock();
  }
  if ((output & 2u) != 0 && (level & cfg_.console_level()) != 0) {
    std::fwrite(line, 1, n, stdout);
    std::fflush(stdout);
  }
  // Output bit 4 (debugger output) has no counterpart on Linux and is ignored.
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::log_msg_i(const char* subject, std::uint32_t level, std::uint32_t style,
                                          const char* msg) {
  emit(subject, level, style, msg != nullptr ? msg : "", true, "log_msg_i");
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::log_msg_i_w(const wchar_t* subject, std::uint32_t level, std::uint32_t style,
                                            const wchar_t* msg) {
  // Wide messages are written as bytes of the current locale like every other line.
  std::string narrow_subject = subject != nullptr ? to_narrow(subject) : std::string();
  std::string narrow_msg = to_narrow(msg != nullptr ? msg : L"");
  emit(subject != nullptr ? narrow_subject.c_str() : nullptr, level, style, narrow_msg.c_str(), false, "log_msg_i_w");
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_raw(const void* data, std::size_t len) {
  if (out_ == nullptr) return -1;
  lock(-1);
  std::size_t n = out_->write(data, len);
  unlock();
  return static_cast<int>(n);
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_rule(char fill) {
  if (out_ == nullptr || out_->stream() == nullptr) return 0;
  std::string rule(80, fill);
  rule.push_back('\n');
  write_block(rule);
  return 0;
}

template <class IO, class LOCK, class CFG>
char* Log_Impl_T<IO, LOCK, CFG>::format_id(std::uint32_t value, char* buf, std::size_t len) {
  if (buf != nullptr && len > 8) std::snprintf(buf, len, "%8x", value);
  return buf;
}

template <class IO, class LOCK, class CFG>
const char* Log_Impl_T<IO, LOCK, CFG>::level_name(std::uint32_t level) {
  static const char* const names[] = {"CRT", "ERR", "WAN", "INF", "VBS", "DBG", "PRF", "TRC"};
  if (level > 128) return "UNK";
  unsigned i = 0;
  while ((1u << i) < level) ++i;
  return names[i];
}

template <class IO, class LOCK, class CFG>
char* Log_Impl_T<IO, LOCK, CFG>::format_time(char* buf, bool file_form, bool short_form) const {
  if (file_form) {
    std::memcpy(buf, second_stamp().file_form, sizeof Stamp::file_form);
    return buf;
  }
  format_stamp(buf, short_form);
  return buf;
}

template <class IO, class LOCK, class CFG>
std::size_t Log_Impl_T<IO, LOCK, CFG>::format_stamp(char* buf, bool short_form) const {
  const Stamp& cached = second_stamp();
  const std::int64_t now = cached.second;
  std::size_t n = short_form ? cached.short_len : cached.long_len;
  std::memcpy(buf, short_form ? cached.short_form : cached.long_form, n);
  buf[n++] = ' ';
  put_millis(buf + n, now);
  n += 3;
  buf[n] = '\0';
  return n;
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::put_millis(char* at, std::int64_t now) const {
  const std::uint32_t tick = tick_count();
  const std::uint32_t start = cfg_.start_tick();
  std::uint32_t ms = (start == 0 || now < cfg_.start_time()) ? tick % 1000u : (tick - start) % 1000u;
  at[0] = static_cast<char>('0' + ms / 100);
  at[1] = static_cast<char>('0' + ms / 10 % 10);
  at[2] = static_cast<char>('0' + ms % 10);
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_block(const std::string& text) {
  lock(-1);
  if (out_ != nullptr) {
    std::wstring wide;
    if (cfg_.charset() == 2 && to_wide(text.c_str(), wide)) {
      out_->write_wide(wide.c_str());
    } else {
      out_->write(text.data(), text.size());
    }
    out_->flush();
  }
  unlock();
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_header(bool created) {
  if (cfg_.style() == kStyleBare) return 0;
  std::string program = module_path(0);
  std::string module = cfg_.module() != 0 ? module_path(cfg_.module()) : std::string();
  if (module == program) module.clear();
  auto stamp = [](const std::string& path) -> std::string {
    if (path.empty()) return " ";
    std::int64_t t = file_mtime(path);
    if (t == 0) return "";
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  };
  char now[128];
  format_time(now, false, false);
  const int pid = static_cast<int>(getpid());
  write_block(
      format_text("=============================================================\n%s\n"
                  "\tSubject :    %s\n\t%s-Time :    %s\n\tApplication: %s %s\n\tModule:      %s %s\n"
                  "\tPID: %d (0x%04x) Version: %s\n"
                  "=============================================================\n",
                  cfg_.product(), cfg_.title(), created ? "Created" : "Continued", now, program.c_str(),
                  stamp(program).c_str(), module.c_str(), stamp(module).c_str(), pid, pid, cfg_.version()));
  return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_footer(bool end) {
  if (cfg_.style() == kStyleBare) return 0;
  char now[128];
  format_time(now, false, false);
  const int pid = static_cast<int>(getpid());
  write_block(
      format_text("=============================================================\n"
                  "\t%s %s-Time: %s\n\tPID: %d (0x%04x)\n"
                  "=============================================================\n",
                  cfg_.title(), end ? "End" : "Continue", now, pid, pid));
  return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::rotate_files() {
  if (out_ == nullptr) return -1;
  const std::string file = cfg_.file();
  std::string new_name = file;
  if (!cfg_.overwrite()) {
    char t[128];
    format_time(t, true, false);
    new_name = dated_name(file, t);
  }
  if (cfg_.maxcount() > 0) prune_dated_files(file, cfg_.maxcount());
  if (cfg_.head()) write_footer(false);
  int rc = out_->backup(new_name.c_str());
  if (cfg_.head()) write_header(false);
  return rc;
}

}  // namespace vylog

// The process's logger type.
class Log_Impl
    : public vylog::Log_Impl_T<vylog::Log_Uni_Type<vylog::Log_IO_FILE, vylog::LOG_TOK_Log_IO_FILE_VY_LoggerLog_IO_FILE>,
                               vylog::Log_Thread_Mutex, Log_Cfg_T> {};
