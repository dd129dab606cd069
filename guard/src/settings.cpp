#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <rapidxml/rapidxml.hpp>

#include "utils.h"

namespace guard {

namespace {

// Reads at most `limit` + 1 bytes: one more than allowed tells a file that grew too long.
bool read_all(int fd, std::vector<char>& buf, std::size_t limit) {
  char chunk[8192];
  while (buf.size() <= limit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    buf.insert(buf.end(), chunk, chunk + n);
  }
  return true;
}

// The parser's character classes (RapidXml): blanks, what an element name and what an
// attribute name may hold. A quote is a name character to the parser.
bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool in_element_name(char c) { return c != '\0' && !is_blank(c) && c != '/' && c != '>' && c != '?'; }
bool in_attribute_name(char c) { return in_element_name(c) && c != '<' && c != '=' && c != '!'; }

// The deepest element nesting the parser reaches in the NUL-terminated `p`, or
// kMaxSettingsDepth + 1 as soon as it is exceeded. RapidXml recurses once per level on the
// caller's stack, even into a file it refuses further on, so the depth is bounded before it
// parses. The count reads the text the way the parser does (default flags: its DOCTYPE with
// a bracketed subset, names holding quotes, a byte-order mark), and stops where the parser
// would stop with an error: a count that read a construct otherwise than the parser could
// be led past nesting the parser then recurses into.
int element_depth(const char* p) {
  auto skip_blanks = [&p] {
    while (is_blank(*p)) ++p;
  };
  auto skip_past = [&p](const char* marker) {
    const char* at = std::strstr(p, marker);
    if (at == nullptr) return false;
    p = at + std::strlen(marker);
    return true;
  };
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF)
    p += 3;
  int depth = 0;
  int deepest = 0;
  for (;;) {
    if (depth == 0) {
      skip_blanks();
      if (*p != '<') return deepest;  // the end, or text outside the root: refused
    } else {
      while (*p != '\0' && *p != '<') ++p;  // character data
      if (*p == '\0') return deepest;
      if (p[1] == '/') {
        p += 2;
        while (in_element_name(*p)) ++p;
        skip_blanks();
        if (*p != '>') return deepest;
        ++p;
        --depth;
        continue;
      }
    }
    ++p;  // past '<'
    if (*p == '?') {
      if (!skip_past("?>")) return deepest;
    } else if (*p == '!') {
      if (p[1] == '-' && p[2] == '-') {
        p += 3;
        if (!skip_past("-->")) return deepest;
      } else if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
        p += 8;
        if (!skip_past("]]>")) return deepest;
      } else if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && is_blank(p[8])) {
        // Up to the first '>' outside brackets, the brackets counted without regard to
        // quotes or comments.
        for (p += 9; *p != '>'; ++p) {
          if (*p == '\0') return deepest;
          if (*p != '[') continue;
          for (int level = 1; level > 0;) {
            ++p;
            if (*p == '\0') return deepest;
            if (*p == '[') ++level;
            if (*p == ']') --level;
          }
        }
        ++p;
      } else {
        ++p;
        while (*p != '>') {
          if (*p == '\0') return deepest;
          ++p;
        }
        ++p;
      }
    } else {
      const char* name = p;
      while (in_element_name(*p)) ++p;
      if (p == name) return deepest;
      skip_blanks();
      while (in_attribute_name(*p)) {
        while (in_attribute_name(*p)) ++p;
        skip_blanks();
        if (*p != '=') return deepest;
        ++p;
        skip_blanks();
        const char quote = *p;
        if (quote != '"' && quote != '\'') return deepest;
        p = std::strchr(p + 1, quote);
        if (p == nullptr) return deepest;
        ++p;
        skip_blanks();
      }
      if (*p == '/' && p[1] == '>') {
        p += 2;
      } else if (*p == '>') {
        ++p;
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > kMaxSettingsDepth) return deepest;
        }
      } else {
        return deepest;
      }
    }
  }
}

const char* attr_text(const rapidxml::xml_node<>* node, const char* name) {
  const rapidxml::xml_attribute<>* a = node->first_attribute(name);
  return a ? a->value() : nullptr;
}

}  // namespace

int decimal_value(const char* text) {
  if (text == nullptr) return 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

SettingsResult read_settings(const std::string& file, const std::string& program_dir, Settings& out) {
  out = Settings();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {SettingsStatus::Missing, "no such file"};
    return {SettingsStatus::Unreadable, std::strerror(err)};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {SettingsStatus::Unreadable, "not a regular file"};
  }
  // A root guard starts what this file names as root: only root may be able to change it.
  if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    return {SettingsStatus::Refused, "running as root: the file must be owned by root and writable by nobody else"};
  }
  // The size is checked before reading and again while reading: the file may grow.
  if (st.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
    ::close(fd);
    return {SettingsStatus::Malformed, "larger than " + std::to_string(kMaxSettingsBytes) + " bytes"};
  }
  std::vector<char> text;
  const bool read_ok = read_all(fd, text, kMaxSettingsBytes);
  ::close(fd);
  if (!read_ok) return {SettingsStatus::Unreadable, "read failed"};
  if (text.size() > kMaxSettingsBytes)
    return {SettingsStatus::Malformed, "larger than " + std::to_string(kMaxSettingsBytes) + " bytes"};
  text.push_back('\0');
  if (element_depth(text.data()) > kMaxSettingsDepth)
    return {SettingsStatus::Malformed, "elements nested deeper than " + std::to_string(kMaxSettingsDepth) + " levels"};

  Settings parsed;
  rapidxml::xml_document<> doc;
  try {
    doc.parse<0>(text.data());
  } catch (const rapidxml::parse_error& e) {
    const char* at = e.where<char>();
    std::string why = e.what();
    if (at != nullptr && at >= text.data() && at < text.data() + text.size())
      why += " at byte " + std::to_string(at - text.data());
    return {SettingsStatus::Malformed, why};
  }
  const rapidxml::xml_node<>* root = doc.first_node();
  if (root == nullptr) return {SettingsStatus::Malformed, "no root element"};

  if (const char* v = attr_text(root, "killAllProgramWhenQuit")) parsed.kill_all = decimal_value(v) == 1;
  int index = 0;
  for (const rapidxml::xml_node<>* n = root->first_node(); n != nullptr; n = n->next_sibling()) {
    if (n->type() != rapidxml::node_element) continue;
    if (std::strcmp(n->name(), "Exe") != 0) continue;
    ++index;
    const char* path = attr_text(n, "path");
    if (path == nullptr || *path == '\0') {
      parsed.skipped.push_back("Exe #" + std::to_string(index) + " has no path");
      continue;
    }
    ProgramEntry e;
    e.path = Utils::resolvePath(path, program_dir);
    if (const char* arg = attr_text(n, "arg")) e.arg = arg;
    e.timeout = decimal_value(attr_text(n, "timeout"));
    // A negative interval would never be reached: the program would start at every pass.
    if (e.timeout < 0) {
      parsed.skipped.push_back("Exe #" + std::to_string(index) + " has a negative timeout (" +
                               std::to_string(e.timeout) + ")");
      continue;
    }
    e.silence = decimal_value(attr_text(n, "silence")) != 0;
    parsed.entries.push_back(std::move(e));
  }
  out = std::move(parsed);
  return {};
}

}  // namespace guard
