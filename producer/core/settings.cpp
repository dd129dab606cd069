// The producer's settings file and environment.
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/program_dir.h"
#include "yst/ystlog.h"

namespace zrp::settings {
namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 128 hexadecimal digits into 64 bytes; false (out untouched) for anything else.
bool from_hex(const std::string& text, uint8_t out[64]) {
  if (text.size() != 128) return false;
  // Decoding into a local array keeps out unchanged when a digit late in the text is bad. The
  // array is zeroed after the copy so it holds no second copy of the password.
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

files::SettingsFile read_file(const std::string& path) {
  files::SettingsFile f = files::SettingsFile::read(path);
  // Writes one log line per skipped line, without that line's text, so a secret on a malformed
  // line never reaches the log.
  for (size_t i = 0; i < f.skipped_lines().size(); ++i)
    xprintf("ZRP settings %s: line without '=' skipped.\r\n", path.c_str());
  if (f.refused()) {
    xprintf("ZRP settings %s holds a password that group or others can read: refused (chmod 600).\r\n", path.c_str());
    std::fprintf(stderr, "ZRP: %s holds a password that group or others can read: refused (chmod 600)\n", path.c_str());
  }
  return f;
}

std::string defaultPath() {
  const std::string dir = files::program_dir();
  // With no program directory known, the path is the bare name, found relative to the current
  // directory.
  return dir.empty() ? std::string("ZRP.conf") : dir + "/ZRP.conf";
}

std::string textSetting(const char* key, const char* envName, const std::string& filePath) {
  // An environment value counts only when something is left after trimming. An unset or all-blank
  // variable falls back to the file, which is read again on each call.
  if (const char* v = std::getenv(envName)) {
    const std::string t = files::trim(v);
    if (!t.empty()) return t;
  }
  return read_file(filePath).get(key);
}

bool producerPassword(int type, const std::string& filePath, uint8_t out[64]) {
  // Zeroing first means a malformed file value, which from_hex leaves untouched, still returns 64
  // zero bytes. For type 3 the names are ZRP_PRODUCER_PASSWORD_3 and producer_password.3.
  std::memset(out, 0, 64);
  const std::string env = "ZRP_PRODUCER_PASSWORD_" + std::to_string(type);
  if (const char* v = std::getenv(env.c_str())) {
    // A malformed environment value is logged and the file is tried next.
    if (from_hex(files::trim(v), out)) return true;
    xprintf("ZRP settings: %s is not 128 hexadecimal digits: ignored.\r\n", env.c_str());
  }
  const files::SettingsFile f = read_file(filePath);
  const std::string key = "producer_password." + std::to_string(type);
  const auto it = f.values().find(key);
  bool ok = false;
  if (it != f.values().end()) {
    ok = from_hex(it->second, out);
    if (!ok) xprintf("ZRP settings %s: %s is not 128 hexadecimal digits: ignored.\r\n", filePath.c_str(), key.c_str());
  }
  return ok;
}

}  // namespace zrp::settings
