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

bool read_all(int fd, std::vector<char>& buf) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    buf.insert(buf.end(), chunk, chunk + n);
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
  std::vector<char> text;
  const bool read_ok = read_all(fd, text);
  ::close(fd);
  if (!read_ok) return {SettingsStatus::Unreadable, "read failed"};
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
    e.silence = decimal_value(attr_text(n, "silence")) != 0;
    parsed.entries.push_back(std::move(e));
  }
  out = std::move(parsed);
  return {};
}

}  // namespace guard
