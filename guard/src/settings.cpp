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

// The deepest element nesting of the text, counted without recursion, or kMaxSettingsDepth
// + 1 as soon as it is exceeded. RapidXml recurses once per level on the caller's stack, so
// the depth is bounded before it parses. Only an approximation of XML: comments, CDATA,
// declarations and quoted attribute values are stepped over; what is not well-formed is
// left to the parser to refuse.
int element_depth(const char* p, const char* end) {
  auto skip_past = [&end](const char* from, const char* marker) {
    const std::size_t len = std::strlen(marker);
    for (const char* q = from; q + len <= end; ++q)
      if (std::memcmp(q, marker, len) == 0) return q + len;
    return end;
  };
  int depth = 0;
  int deepest = 0;
  while (p < end) {
    if (*p != '<') {
      ++p;
      continue;
    }
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 4 && std::memcmp(p, "<!--", 4) == 0) {
      p = skip_past(p + 4, "-->");
    } else if (left >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
      p = skip_past(p + 9, "]]>");
    } else if (left >= 2 && p[1] == '?') {
      p = skip_past(p + 2, "?>");
    } else if (left >= 2 && p[1] == '!') {
      p = skip_past(p + 2, ">");
    } else if (left >= 2 && p[1] == '/') {
      if (depth > 0) --depth;
      p = skip_past(p + 2, ">");
    } else {
      // A start tag: its end is the first '>' outside quotes; "/>" closes it at once.
      char quote = 0;
      const char* q = p + 1;
      for (; q < end; ++q) {
        if (quote != 0) {
          if (*q == quote) quote = 0;
        } else if (*q == '"' || *q == '\'') {
          quote = *q;
        } else if (*q == '>') {
          break;
        }
      }
      if (q < end && q[-1] != '/' && ++depth > deepest) {
        deepest = depth;
        if (deepest > kMaxSettingsDepth) return deepest;
      }
      p = q < end ? q + 1 : end;
    }
  }
  return deepest;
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
  if (element_depth(text.data(), text.data() + text.size()) > kMaxSettingsDepth)
    return {SettingsStatus::Malformed, "elements nested deeper than " + std::to_string(kMaxSettingsDepth) + " levels"};
  text.push_back('\0');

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
