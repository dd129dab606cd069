// The producer's settings file and environment.
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "yst/ystlog.h"

namespace zrp::settings {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

bool secret_key(const std::string& key) { return key.find("password") != std::string::npos; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 128 hexadecimal digits into 64 bytes; false (out untouched) for anything else.
bool from_hex(const std::string& text, uint8_t out[64]) {
  if (text.size() != 128) return false;
  uint8_t bytes[64];
  for (size_t i = 0; i < 64; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, bytes, sizeof bytes);
  std::memset(bytes, 0, sizeof bytes);
  return true;
}

}  // namespace

File readFile(const std::string& path) {
  File f;
  std::ifstream in(path);
  if (!in) return f;
  f.found = true;
  bool secrets = false;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      xprintf("ZRP settings %s: line without '=' skipped.\r\n", path.c_str());
      continue;
    }
    const std::string key = trim(line.substr(0, eq));
    secrets = secrets || secret_key(key);
    f.values[key] = trim(line.substr(eq + 1));
  }
  struct stat st {};
  if (secrets && stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH))) {
    xprintf("ZRP settings %s holds a password that group or others can read: refused (chmod 600).\r\n", path.c_str());
    std::fprintf(stderr, "ZRP: %s holds a password that group or others can read: refused (chmod 600)\n", path.c_str());
    for (auto& [key, value] : f.values) std::fill(value.begin(), value.end(), '\0');
    f.values.clear();
    f.refused = true;
  }
  return f;
}

std::string defaultPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "ZRP.conf";
  buf[n] = 0;
  std::string dir(buf);
  const size_t slash = dir.rfind('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/ZRP.conf";
}

std::string textSetting(const char* key, const char* envName, const std::string& filePath) {
  if (const char* v = std::getenv(envName)) {
    const std::string t = trim(v);
    if (!t.empty()) return t;
  }
  File f = readFile(filePath);
  const auto it = f.values.find(key);
  return it == f.values.end() ? std::string() : it->second;
}

bool producerPassword(int type, const std::string& filePath, uint8_t out[64]) {
  std::memset(out, 0, 64);
  const std::string env = "ZRP_PRODUCER_PASSWORD_" + std::to_string(type);
  if (const char* v = std::getenv(env.c_str())) {
    if (from_hex(trim(v), out)) return true;
    xprintf("ZRP settings: %s is not 128 hexadecimal digits: ignored.\r\n", env.c_str());
  }
  File f = readFile(filePath);
  const std::string key = "producer_password." + std::to_string(type);
  const auto it = f.values.find(key);
  bool ok = false;
  if (it != f.values.end()) {
    ok = from_hex(it->second, out);
    if (!ok) xprintf("ZRP settings %s: %s is not 128 hexadecimal digits: ignored.\r\n", filePath.c_str(), key.c_str());
  }
  for (auto& [k, value] : f.values) std::fill(value.begin(), value.end(), '\0');
  return ok;
}

}  // namespace zrp::settings
