// settings.xml: the programs the guard keeps running.
//
//   <Settings killAllProgramWhenQuit="1">
//     <Exe path="../Tarnway" arg="-p 9585" timeout="5" silence="1"/>
//   </Settings>
//
// The root's name does not matter; only children named exactly "Exe" count.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "program_entry.h"

namespace guard {

// The largest file read and the deepest element nesting parsed: settings.xml needs two
// levels, and the parser recurses once per level on the stack.
inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;
inline constexpr int kMaxSettingsDepth = 64;

enum class SettingsStatus {
  Ok,
  Missing,     // no such file
  Unreadable,  // cannot be opened or read, or not a regular file
  Refused,     // running as root, and the file is not root's or others may write it
  Malformed,   // not well-formed XML, no root element, over 1 MiB or nested over 64 deep
};

struct Settings {
  bool kill_all = false;              // killAllProgramWhenQuit is exactly 1
  std::vector<ProgramEntry> entries;  // in file order; paths resolved against the program dir
  std::vector<std::string> skipped;   // why entries were left out, one text each
};

struct SettingsResult {
  SettingsStatus status = SettingsStatus::Ok;
  std::string why;  // for the log when status is not Ok
};

// Reads `file`; on any failure `out` stays empty (no kill flag, no entries). Attributes:
// `arg` missing is empty, `timeout` and `silence` missing are 0, numbers are read as
// decimal integers the way atoi does; an Exe without a non-empty `path` or with a negative
// `timeout` is skipped.
SettingsResult read_settings(const std::string& file, const std::string& program_dir, Settings& out);

// The attribute reading of atoi: leading blanks, a sign, digits up to the first other
// character; 0 without digits; clamped to the int range.
int decimal_value(const char* text);

}  // namespace guard
