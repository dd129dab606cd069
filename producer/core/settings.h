#pragma once
// The producer's settings: "key = value" lines in ZRP.conf beside the program, and the
// environment, which wins over the file. They hold the producer passwords and the
// destination of the raw send test.
#include <cstdint>
#include <string>

#include "files/settings_file.h"

namespace zrp::settings {

// Reads a settings file (files/settings_file.h), logging the lines it skipped and a refusal.
// Secret values are never logged.
files::SettingsFile read_file(const std::string& path);
// Path of ZRP.conf in the directory of the running program.
std::string defaultPath();

// A text setting: the environment variable envName, else the key of the file; empty when
// neither holds one.
std::string textSetting(const char* key, const char* envName, const std::string& filePath);

// The 64-byte producer password of a producer type: ZRP_PRODUCER_PASSWORD_<type>, else
// producer_password.<type> of the file, each 128 hexadecimal digits. False (and 64 zero
// bytes) when neither holds a usable value.
bool producerPassword(int type, const std::string& filePath, uint8_t out[64]);

}  // namespace zrp::settings
