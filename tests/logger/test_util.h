// Helpers shared by the logger tests: a private temporary directory and file access.
#pragma once

#include <regex.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vylog_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vylog-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Moves a file's modification time, so a change is seen even within one second.
inline void set_mtime(const std::string& path, long seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  utimes(path.c_str(), tv);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A POSIX extended regular expression matched against a whole text; "\\d" stands for a
// digit, "\\n" and "\\t" for line feed and tab. (std::regex draws false maybe-uninitialized warnings from g++ 12 at
// -O1.)
class Re {
 public:
  explicit Re(const std::string& pattern) {
    std::string p = "^(";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      if (pattern[i] == '\\' && (next == 'd' || next == 'n' || next == 't')) {
        p += next == 'd' ? "[0-9]" : next == 'n' ? "\n" : "\t";
        ++i;
      } else {
        p += pattern[i];
      }
    }
    p += ")$";
    ok_ = regcomp(&re_, p.c_str(), REG_EXTENDED) == 0;
  }
  ~Re() {
    if (ok_) regfree(&re_);
  }
  Re(const Re&) = delete;
  Re& operator=(const Re&) = delete;

  // Group 0 is the whole text; groups of the pattern count from 1.
  bool match(const std::string& text, std::vector<std::string>* groups = nullptr) const {
    if (!ok_) return false;
    regmatch_t m[10];
    if (regexec(&re_, text.c_str(), 10, m, 0) != 0) return false;
    if (groups != nullptr) {
      groups->clear();
      for (int i = 2; i < 10; ++i) {
        groups->push_back(m[i].rm_so < 0 ? std::string()
                                         : text.substr(static_cast<std::size_t>(m[i].rm_so),
                                                       static_cast<std::size_t>(m[i].rm_eo - m[i].rm_so)));
      }
    }
    return true;
  }

 private:
  regex_t re_{};
  bool ok_ = false;
};

// Escapes the characters that mean something in a regular expression.
inline std::string re_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace vylog_test
